/*
 * Cuts the UTF-8 name to 15 bytes before handing it to pthread_setname_np.
 */
#include "Platform/ThreadName.h"

#include <pthread.h>

void SetCurrentThreadName(const QString &name)
{
    const QByteArray bytes = name.toUtf8().left(15);
    pthread_setname_np(pthread_self(), bytes.constData());
}

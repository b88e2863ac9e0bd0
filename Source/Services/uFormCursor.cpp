#include "Services/uFormCursor.h"

#include <QDialog>
#include <QMainWindow>

// The bases the program's windows use.
template class TFormBase<QWidget>;
template class TFormBase<QMainWindow>;
template class TFormBase<QDialog>;

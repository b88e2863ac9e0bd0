/*
 * Plain storage behind ILogEvent: each setter overwrites one field and each getter returns it,
 * with no checks or conversion.
 */
#include "Foundation/LogEventIntf.h"

#include <utility>

// The arguments come as text, color, continuous, type, but the fields are set in declaration
// order, with continuous before color.
TLogEvent::TLogEvent(QString text, std::uint32_t color, bool continuous, std::uint8_t eventType)
    : FText(std::move(text)), FContinuous(continuous), FColor(color), FEventType(eventType)
{}

void TLogEvent::SetText(const QString &value)
{
    FText = value;
}

QString TLogEvent::GetText() const
{
    return FText;
}

void TLogEvent::SetColor(std::uint32_t value)
{
    FColor = value;
}

std::uint32_t TLogEvent::GetColor() const
{
    return FColor;
}

void TLogEvent::SetContinuous(bool value)
{
    FContinuous = value;
}

bool TLogEvent::GetContinuous() const
{
    return FContinuous;
}

void TLogEvent::SetEventType(std::uint8_t value)
{
    FEventType = value;
}

std::uint8_t TLogEvent::GetEventType() const
{
    return FEventType;
}

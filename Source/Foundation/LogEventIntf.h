#pragma once

#include <QString>

#include <cstdint>

// One entry of the log window. Posted on the global event bus without context; the log window
// subscribes with EventBus::instance().subscribe<TLogEvent>(QString(), ThreadMode::Posting, ...),
// so the entry reaches it at once in the posting thread, which may be any thread.
class ILogEvent
{
public:
    virtual ~ILogEvent() = default;

    virtual void SetText(const QString &value) = 0;
    virtual QString GetText() const = 0;
    virtual void SetColor(std::uint32_t value) = 0;
    virtual std::uint32_t GetColor() const = 0;
    virtual void SetContinuous(bool value) = 0;
    virtual bool GetContinuous() const = 0;
    virtual void SetEventType(std::uint8_t value) = 0;
    virtual std::uint8_t GetEventType() const = 0;

protected:
    ILogEvent() = default;
    ILogEvent(const ILogEvent &) = default;
    ILogEvent &operator=(const ILogEvent &) = default;
};

// A value: the bus copies it, so it lives as long as the delivery and the window's queue hold it.
class TLogEvent final : public ILogEvent
{
public:
    TLogEvent() = default;
    TLogEvent(QString text, std::uint32_t color, bool continuous, std::uint8_t eventType);

    void SetText(const QString &value) override;
    QString GetText() const override;
    void SetColor(std::uint32_t value) override;
    std::uint32_t GetColor() const override;
    void SetContinuous(bool value) override;
    bool GetContinuous() const override;
    void SetEventType(std::uint8_t value) override;
    std::uint8_t GetEventType() const override;

private:
    QString FText;               // the text as given to the front end, line break included
    bool FContinuous = false;    // continues the window's current line, without a time prefix
    std::uint32_t FColor = 0;    // 0x00BBGGRR
    std::uint8_t FEventType = 0; // the level
};

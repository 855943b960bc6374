// The scenario language: one action a line, words separated by blanks, `#` to the end of the line a comment.
// Parsing checks everything a line says by itself (verbs, arity, numbers, bytes, durations, names of codes and
// errors, card kinds and their options), so a script with a malformed line is refused before anything runs.
#pragma once

#include "catalogue.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marlok
{

// Hex bytes, two digits each, in one word or several ("01 02", "0102"); nullopt for anything else.
std::optional<Bytes> ParseHex(std::string_view text);
// Decimal, or hex with 0x.
std::optional<uint64_t> ParseNumber(std::string_view text);
// A duration with its unit (us, ms, s, min), in 100 ns; at most a day.
std::optional<int64_t> ParseDuration(std::string_view text);
// An I/O control name (names.h) or a number.
std::optional<uint32_t> ParseIoctl(std::string_view text);
// ERROR_* or STATUS_* name, or a number: the Win32 error an application sees.
std::optional<uint32_t> ParseWin32Error(std::string_view text);

enum class Verb
{
    Plug,
    Remove,
    SurpriseRemove,
    Power,
    Place,
    Take,
    Fault,
    UsbFault,
    Wait,
    Open,
    Close,
    Control,
    Write,
    Send,
    Read,
    Async,
    Await,
    Expect,
    Say,
    // A proximity application's calls, and a peer's message.
    Publish,
    Subscribe,
    Payload,
    Enable,
    Disable,
    Next,
    Transmitted,
    Deliver,
    // A peer device's own SNEP client.
    Push,
    // Smart-card service calls of an application.
    Connect,
    Transmit,
    Status,
    Reconnect,
    Disconnect,
    // Bluetooth LE readers and the machine's radio.
    DropLink,
    RestoreLink,
    Disappear,
    Reappear,
    Radio,
    // An application's process ends as a crashed one does.
    End,
    // A client handle's VOSK link.
    Vosk,
    // A reader tool's escape LLCP commands.
    Llcp,
    Phone,
};

struct Action
{
    int line = 0;
    std::string text; // the line as written, comment removed
    Verb verb = Verb::Say;
    std::vector<std::string> words; // behind the verb, options excluded
    Options options;                // KEY=VALUE words
    // The action an `async` line starts.
    std::shared_ptr<const Action> inner;

    std::optional<std::string> Option(std::string_view key) const;
    // The KEY=VALUE words meant for what the action builds (a reader, a card), without the action's own.
    Options BuilderOptions() const;
};

// What `plug` plugs in: "usb" or "ble", and the name a Bluetooth LE reader goes by (empty for the USB reader).
struct PlugTarget
{
    std::string kind;
    std::string name;
};
PlugTarget PlugTargetOf(const Action& action);

struct ParsedLine
{
    // Neither set: a blank or comment line.
    std::optional<Action> action;
    std::optional<std::string> error;
};

ParsedLine ParseLine(std::string_view text, int line);

struct Script
{
    std::vector<Action> actions;
    // "line N: TEXT: REASON", one per malformed line.
    std::vector<std::string> errors;
};

Script ParseScript(std::string_view text);

// The bytes of a content form (hex, utf16, uri, mime, text) from words[from] on; nullopt for a malformed one, with
// *error saying why.
std::optional<Bytes> ContentOf(const Action& action, size_t from, std::string* error = nullptr);
// The escape LLCP command (class byte first) of an `llcp HANDLE CALL ...` line; nullopt with *error for a malformed
// one.
std::optional<Bytes> LlcpCommandOf(const Action& action, std::string* error = nullptr);

// The language as `marlok run --help` prints it.
std::string LanguageHelp();

} // namespace marlok

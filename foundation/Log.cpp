/*
 * Flattens each message to one line and passes it to a log file and to standard error. Initialize
 * builds a Sinks set and publishes it through an atomic pointer; Write and ShouldLog work on their
 * own reference to the current set, and Shutdown swaps it for null, after which messages are
 * dropped. Exceptions caught from a sink go to ReportFileError, which writes to standard error
 * directly instead of logging again.
 */
#include "foundation/Log.h"

#include "foundation/SharedRotatingFileSink.h"
#include "foundation/Utils.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/details/os.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/wincolor_sink.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <vector>

namespace Log {
namespace {

struct Sinks {
    std::vector<spdlog::sink_ptr> sinks;
    spdlog::sink_ptr console;  // also in sinks: standard error, ERROR and above
    // The lowest level that some sink wants. ShouldLog tests it before a message is formatted.
    Level effectiveLevel = Level::None;
};

// The set is const once published: a change of settings installs a new one instead of altering
// this one.
std::shared_ptr<const Sinks> g_sinks; // accessed only through std::atomic_load/store
std::atomic<bool> g_errorReported{false};

std::shared_ptr<const Sinks> Current() { return std::atomic_load(&g_sinks); }

class UpperCaseLevelFormatter final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override
    {
        // Indexed by spdlog's level value, so the order matters. Each name must be five characters
        // long, because format appends exactly five.
        static constexpr const char* kNames[] = {"TRACE", "DEBUG", "INFO ", "WARN ", "ERROR", "FATAL", "OFF  "};
        auto index = static_cast<size_t>(msg.level);
        const char* name = index < std::size(kNames) ? kNames[index] : "OFF  ";
        dest.append(name, name + 5);
    }
    std::unique_ptr<custom_flag_formatter> clone() const override
    {
        return std::make_unique<UpperCaseLevelFormatter>();
    }
};

class UtcOffsetFormatter final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg&, const std::tm& time, spdlog::memory_buf_t& dest) override
    {
        int minutes = spdlog::details::os::utc_minutes_offset(time);
        // The sign is taken off first, or both fields would carry it: -210 minutes gives '-', then
        // 03 and 30, so "-0330".
        char sign = minutes < 0 ? '-' : '+';
        if (minutes < 0)
            minutes = -minutes;
        auto text = fmt::format("{}{:02}{:02}", sign, minutes / 60, minutes % 60);
        dest.append(text.data(), text.data() + text.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<UtcOffsetFormatter>(); }
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// '%' starts a flag in spdlog patterns; text pasted into one doubles it.
std::string EscapePattern(const std::string& text)
{
    std::string result;
    for (char c : text) {
        result += c;
        if (c == '%')
            result += '%';
    }
    return result;
}

} // namespace

std::unique_ptr<spdlog::formatter> MakeFileFormatter() { return MakeFileFormatter(ComputerName()); }

std::unique_ptr<spdlog::formatter> MakeFileFormatter(const std::string& computerName)
{
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local, std::string("\r\n"));
    // The custom flags must be registered before set_pattern, which compiles the pattern with the
    // flags known at that time.
    formatter->add_flag<UpperCaseLevelFormatter>('q');
    formatter->add_flag<UtcOffsetFormatter>('Q');
    // The tag arrives as the record's logger name, hence %n.
    formatter->set_pattern("%Y-%m-%d %H:%M:%S.%e %Q,%q," + EscapePattern(computerName) + ",%t,%n,%v");
    return formatter;
}

bool ShouldLog(Level level)
{
    auto set = Current();
    return set && level >= set->effectiveLevel && level != Level::None;
}

// Alternates between a word and the blank run behind it. "a \r\n  b\t c\n" becomes "a b\t c": the
// run with a line break shrinks to one space, the tab and space stay as they are, and the final
// run is dropped.
std::string FlattenMessage(std::string_view text)
{
    std::string result;
    size_t pos = 0;
    for (;;) {
        size_t blank = pos;
        while (blank < text.size() && !IsBlank(text[blank]))
            ++blank;
        // Other control characters (ESC, BS, ...) would steer a terminal
        // that shows the line: they are written as escapes.
        result.append(Utils::EscapeControlCharacters(text.substr(pos, blank - pos)));
        if (blank >= text.size())
            break;
        size_t next = blank;
        bool lineBreak = false;
        while (next < text.size() && IsBlank(text[next])) {
            lineBreak = lineBreak || text[next] == '\r' || text[next] == '\n';
            ++next;
        }
        if (next >= text.size())
            break;
        // An empty result means that the run leads the message, so it is left out.
        if (!result.empty()) {
            if (lineBreak)
                result += ' ';
            else
                result.append(text.substr(blank, next - blank));
        }
        pos = next;
    }
    return result;
}

void Write(Level level, std::string_view tag, std::string_view text)
{
    // This reference keeps the sinks alive to the end of the call, even if Shutdown or Initialize
    // replaces the set meanwhile.
    auto set = Current();
    if (!set || level == Level::None)
        return;
    auto flat = FlattenMessage(text);
    if (flat.empty())
        return;
    // The record only views the tag and the flattened text, so both must outlive the loop below.
    // The cast relies on Level having the same numbers as spdlog's levels.
    spdlog::details::log_msg msg(spdlog::source_loc{}, spdlog::string_view_t(tag.data(), tag.size()),
                                 static_cast<spdlog::level::level_enum>(level),
                                 spdlog::string_view_t(flat.data(), flat.size()));
    for (const auto& sink : set->sinks) {
        // Caught for each sink separately, so that a failing log file does not keep an error from
        // the console.
        try {
            if (sink->should_log(msg.level))
                sink->log(msg);
            // WARN and above are flushed at once instead of waiting for a later flush.
            if (level >= Level::Warn)
                sink->flush();
        } catch (const std::exception& e) {
            ReportFileError(e.what());
        }
    }
}

void WriteConsoleWarning(std::string_view tag, std::string_view text)
{
    auto set = Current();
    if (!set)
        return;
    const std::string flat = FlattenMessage(text);
    if (flat.empty())
        return;
    Write(Level::Warn, tag, flat);  // the log file; the console sink passes WARN by
    if (!set->console)
        return;
    const std::string line = "warning: " + flat;
    spdlog::details::log_msg msg(spdlog::source_loc{}, spdlog::string_view_t(tag.data(), tag.size()),
                                 spdlog::level::warn, spdlog::string_view_t(line.data(), line.size()));
    try {
        // Calling log directly skips the should_log test made in Write; that is how a WARN record
        // gets through a sink set to ERROR.
        set->console->log(msg);
        set->console->flush();
    } catch (const std::exception& e) {
        ReportFileError(e.what());
    }
}

std::optional<Level> ParseLevel(std::string_view name)
{
    // Names must match exactly, in capitals. FATAL is absent because it is no threshold, so it
    // yields nullopt.
    static constexpr std::pair<std::string_view, Level> kLevels[] = {
        {"TRACE", Level::Trace}, {"DEBUG", Level::Debug}, {"INFO", Level::Info},
        {"WARN", Level::Warn},   {"ERROR", Level::Error}, {"NONE", Level::None},
    };
    for (const auto& [text, level] : kLevels)
        if (name == text)
            return level;
    return std::nullopt;
}

std::string ComputerName()
{
    // Room for the 15 characters of a NetBIOS name and the terminator. On success the call sets
    // size to the length without the terminator.
    wchar_t buffer[16];
    DWORD size = 16;
    if (!GetComputerNameW(buffer, &size))
        return "Unknown";
    return Utils::ToUtf8(std::wstring_view(buffer, size));
}

void ReportFileError(const std::string& message)
{
    // exchange returns the earlier value, so even among threads failing together only one prints.
    // Later failures stay silent until Initialize clears the flag.
    if (g_errorReported.exchange(true))
        return;
    // The message names the log file, whose path may come from a settings file.
    std::fprintf(stderr, "quarrow: log file: %s; logging continues where it can\n",
                 Utils::EscapeControlCharacters(message).c_str());
    std::fflush(stderr);
}

void Initialize(const Options& options)
{
    auto set = std::make_shared<Sinks>();
    // Cleared before the sinks are built, so that a failure to open the new log file is reported.
    g_errorReported.store(false);
    if (!options.file.empty() && options.level != Level::None) {
        try {
            auto sink = std::make_shared<SharedRotatingFileSink>(options.file, options.maximumSize,
                                                                 options.maximumFiles, &ReportFileError);
            sink->set_level(static_cast<spdlog::level::level_enum>(options.level));
            sink->set_formatter(MakeFileFormatter());
            set->sinks.push_back(sink);
            // Set only once the file sink is in place; if it fails, the level stays None and is
            // lowered to ERROR below.
            set->effectiveLevel = options.level;
        } catch (const std::exception& e) {
            ReportFileError(e.what());
        }
    }
    try {
        auto console = std::make_shared<spdlog::sinks::wincolor_stderr_sink_mt>(spdlog::color_mode::automatic);
        console->set_level(spdlog::level::err);
        console->set_pattern("quarrow: %v");
        // The copy goes into the list before the pointer is moved into console.
        set->sinks.push_back(console);
        set->console = std::move(console);
    } catch (const std::exception& e) {
        ReportFileError(e.what());
    }
    // Standard error takes ERROR and above whatever the file's level is. Without a log file, None
    // (6) becomes Error (4), so an INFO message is never formatted.
    if (set->effectiveLevel > Level::Error)
        set->effectiveLevel = Level::Error;
    // Published last, so no thread sees a half-built set.
    std::atomic_store(&g_sinks, std::shared_ptr<const Sinks>(std::move(set)));
}

void Shutdown()
{
    // Swapping first turns new messages away before the flush; a Write already under way still
    // holds the old set.
    auto old = std::atomic_exchange(&g_sinks, std::shared_ptr<const Sinks>());
    if (!old)
        return;
    for (const auto& sink : old->sinks) {
        try {
            sink->flush();
        } catch (const std::exception& e) {
            ReportFileError(e.what());
        }
    }
}

} // namespace Log

// Several processes append to one log file with a small size limit; rotation
// must neither lose nor duplicate a line, and every line keeps the format.
#include "foundation/SharedRotatingFileSink.h"
#include "foundation/Utils.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <map>
#include <regex>
#include <thread>

namespace fs = std::filesystem;
using Log::SharedRotatingFileSink;

namespace {

// Matches one line without its CR LF. The computer name may hold no comma, but the message may,
// since it is the last field. The function column accepts letters only, which "wmain" from
// log_writer satisfies.
const std::regex kLine(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} [+-]\d{4},(TRACE|DEBUG|INFO |WARN |ERROR|FATAL),[^,\r\n]+,\d+,[A-Za-z]+,[^\r\n]*$)");

// Splits at LF and drops one CR before it. The flag turns false if a line ends in a bare LF or the
// text stops without a line end: "a\r\nb\n" gives a and b with false. Empty text gives no lines
// and true.
std::vector<std::string> SplitCrLf(const std::string& text, bool* allCrLf)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    *allCrLf = true;
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        if (end == std::string::npos) {
            *allCrLf = false;
            lines.push_back(text.substr(pos));
            break;
        }
        if (end == pos || text[end - 1] != '\r')
            *allCrLf = false;
        // For "a\r\n" the LF is at 2, so the length is 2 - 0 - 1 = 1. The test end > pos matters
        // for an empty line, where the character before the LF belongs to the previous line or
        // does not exist.
        lines.push_back(text.substr(pos, end - pos - (end > pos && text[end - 1] == '\r' ? 1 : 0)));
        pos = end + 1;
    }
    return lines;
}

} // namespace

TEST(LogRotation, FileNames)
{
    // Index 0 is the live file. Higher numbers go before the last extension of the name; a dot in
    // a folder does not count, and a name that merely starts with a dot has no extension.
    EXPECT_EQ(SharedRotatingFileSink::CalcFilename(L"C:\\l\\quarrow.log", 0), L"C:\\l\\quarrow.log");
    EXPECT_EQ(SharedRotatingFileSink::CalcFilename(L"C:\\l\\quarrow.log", 2), L"C:\\l\\quarrow.2.log");
    EXPECT_EQ(SharedRotatingFileSink::CalcFilename(L"C:\\l\\trace", 1), L"C:\\l\\trace.1");
    EXPECT_EQ(SharedRotatingFileSink::CalcFilename(L"C:\\l\\.log", 1), L"C:\\l\\.log.1");
    EXPECT_EQ(SharedRotatingFileSink::CalcFilename(L"C:\\a.b\\run.x.log", 3), L"C:\\a.b\\run.x.3.log");
    EXPECT_EQ(SharedRotatingFileSink::CalcFilename(L"logs/a.txt", 1), L"logs/a.1.txt");
}

TEST(LogRotation, MutexNameIgnoresCaseAndForm)
{
    auto upper = SharedRotatingFileSink::MutexName(L"C:\\Work\\Run.log");
    // Processes that spell the same path differently must meet at one mutex, or each would rotate
    // the file on its own.
    EXPECT_EQ(upper, SharedRotatingFileSink::MutexName(L"c:\\work\\run.log"));
    // With start position 0, rfind can only match at the beginning, so this is a prefix test.
    EXPECT_EQ(upper.rfind(L"Local\\quarrow-log-", 0), 0u);
    EXPECT_EQ(upper.size(), std::wstring(L"Local\\quarrow-log-").size() + 16);

    wchar_t cwd[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, cwd);
    // A relative path must be made absolute before hashing, or its mutex would depend on the
    // spelling.
    EXPECT_EQ(SharedRotatingFileSink::MutexName(L"rel.log"),
              SharedRotatingFileSink::MutexName(std::wstring(cwd) + L"\\REL.LOG"));
    // 64-bit FNV-1a of the lower-cased bytes for an ASCII path.
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (char c : std::string("c:\\x.log")) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    wchar_t expected[64];
    // The zero padding keeps the hash at 16 digits even when its top digits are zero, as the
    // length check above expects.
    swprintf(expected, 64, L"Local\\quarrow-log-%016llx", static_cast<unsigned long long>(hash));
    EXPECT_EQ(SharedRotatingFileSink::MutexName(L"C:\\X.LOG"), expected);
}

TEST(LogRotation, ProcessesShareOneFile)
{
    TestSupport::TempDir temp;
    auto log = (temp / L"shared.log").wstring();
    auto writer = (TestSupport::ProgramDir() / L"log_writer.exe").wstring();
    constexpr int kWriters = 3;
    // The live file and three older ones hold about 262144 bytes, or some 174 for each of the 1500
    // lines. Many more or much longer lines would push the oldest file out, and its lines would
    // count as lost.
    constexpr int kLines = 500;
    constexpr int kMaxFiles = 3;

    std::vector<std::thread> runs;
    // Starting at -1 keeps a run that stored no exit code from passing as 0.
    std::vector<int> codes(kWriters, -1);
    for (int w = 0; w < kWriters; ++w)
        runs.emplace_back([&, w] {
            // The writer number is captured by value because the loop goes on changing it; each
            // thread stores into its own element of codes.
            codes[w] = TestSupport::RunProcess(L"\"" + writer + L"\" write \"" + log + L"\" 65536 " +
                                               std::to_wstring(kMaxFiles) + L" w" + std::to_wstring(w) + L" " +
                                               std::to_wstring(kLines));
        });
    for (auto& r : runs)
        r.join();
    for (int w = 0; w < kWriters; ++w)
        ASSERT_EQ(codes[w], 0) << "writer " << w;

    std::map<std::string, int> seen;
    int files = 0;
    for (int i = 0; i <= kMaxFiles; ++i) {
        auto name = SharedRotatingFileSink::CalcFilename(log, static_cast<uint64_t>(i));
        if (!fs::exists(name))
            continue;
        ++files;
        bool allCrLf = false;
        auto lines = SplitCrLf(TestSupport::ReadFileText(name), &allCrLf);
        EXPECT_TRUE(allCrLf) << Utils::ToUtf8(name);
        for (const auto& line : lines) {
            EXPECT_TRUE(std::regex_match(line, kLine)) << line;
            std::smatch m;
            static const std::regex kId(R"(writer (w\d+) line (\d+) )");
            ASSERT_TRUE(std::regex_search(line, m, kId)) << line;
            // The key joins writer and line number, such as "w1:42", so it is unique among all
            // writers.
            ++seen[m[1].str() + ":" + m[2].str()];
        }
        EXPECT_LE(fs::file_size(name), 65536u + 4096u) << Utils::ToUtf8(name);
    }
    EXPECT_GE(files, 3) << "the log was expected to rotate at least twice";
    EXPECT_FALSE(fs::exists(SharedRotatingFileSink::CalcFilename(log, kMaxFiles + 1)));
    // 3 * 500 = 1500 distinct keys show that no line was lost; the counts of 1 below show that
    // none was written twice.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kWriters * kLines));
    for (const auto& [key, count] : seen)
        EXPECT_EQ(count, 1) << key;
}

namespace {

std::shared_ptr<SharedRotatingFileSink> MakeSink(const std::wstring& path, uint64_t maxSize, uint64_t maxFiles,
                                                 std::vector<std::string>* errors)
{
    // The callback keeps a bare pointer, so the vector of errors must outlive the sink.
    auto sink = std::make_shared<SharedRotatingFileSink>(path, maxSize, maxFiles, [errors](const std::string& e) {
        errors->push_back(e);
    });
    // Only the message and the line end are written, which lets the tests work out file sizes
    // exactly.
    sink->set_pattern("%v");
    return sink;
}

void LogText(SharedRotatingFileSink& sink, const std::string& text)
{
    // The record goes straight to the sink, past the facade's level check and flattening.
    spdlog::details::log_msg msg(spdlog::source_loc{}, "Test", spdlog::level::info,
                                 spdlog::string_view_t(text.data(), text.size()));
    sink.log(msg);
}

} // namespace

TEST(LogRotation, LimitsAndGaps)
{
    TestSupport::TempDir temp;
    std::vector<std::string> errors;
    auto log = (temp / L"log").wstring();
    {
        // %v plus CR LF: 38 + 2 = 40 bytes a record; 80 + 40 > 100 rotates.
        auto sink = MakeSink(log, 100, 3, &errors);
        std::string record(38, 'a');
        LogText(*sink, record);
        LogText(*sink, record);
        EXPECT_FALSE(fs::exists(log + L".1"));
        LogText(*sink, std::string(38, 'b'));
        EXPECT_TRUE(fs::exists(log + L".1"));
        EXPECT_EQ(fs::file_size(log + L".1"), 80u);
        EXPECT_EQ(TestSupport::ReadFileText(log), std::string(38, 'b') + "\r\n");
        // Exactly reaching the limit does not rotate.
        LogText(*sink, std::string(58, 'c'));
        // 40 bytes of b plus 58 + 2 of c make exactly 100.
        EXPECT_EQ(fs::file_size(log), 100u);
        EXPECT_FALSE(fs::exists(log + L".2"));
    }
    {
        // log.2 missing: log.1 moves to log.2, log to log.1, log.3 stays.
        TestSupport::WriteFileText(log + L".3", "three\r\n");
        auto sink = MakeSink(log, 100, 3, &errors);
        // The new sink must start from the size already on disk: 100 + 12 passes the limit, so the
        // first record rotates.
        LogText(*sink, std::string(10, 'd'));
        EXPECT_EQ(TestSupport::ReadFileText(log + L".3"), "three\r\n");
        EXPECT_EQ(fs::file_size(log + L".2"), 80u);
        EXPECT_EQ(fs::file_size(log + L".1"), 100u);
        EXPECT_EQ(TestSupport::ReadFileText(log), std::string(10, 'd') + "\r\n");
    }
    {
        // No older files kept: the file is emptied in place.
        auto single = (temp / L"single.log").wstring();
        auto sink = MakeSink(single, 100, 0, &errors);
        // The first two records fill 80 bytes; the third would make 120, so the file is emptied
        // and holds only the g line.
        for (int i = 0; i < 3; ++i)
            LogText(*sink, std::string(38, static_cast<char>('e' + i)));
        EXPECT_EQ(TestSupport::ReadFileText(single), std::string(38, 'g') + "\r\n");
        EXPECT_FALSE(fs::exists(temp / L"single.1.log"));
    }
    EXPECT_TRUE(errors.empty()) << errors.front();
}

TEST(LogRotation, LockHeldElsewhere)
{
    TestSupport::TempDir temp;
    auto log = (temp / L"locked.log").wstring();
    std::vector<std::string> errors;
    auto sink = MakeSink(log, 100, 2, &errors);

    // Another holder of the rotation mutex, on another thread.
    HANDLE held = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread holder([&] {
        // A Windows mutex is granted again to the thread that owns it, so holding it on the test's
        // own thread would not block the sink.
        HANDLE mutex = CreateMutexW(nullptr, FALSE, SharedRotatingFileSink::MutexName(log).c_str());
        WaitForSingleObject(mutex, INFINITE);
        SetEvent(held);
        WaitForSingleObject(release, INFINITE);
        ReleaseMutex(mutex);
        CloseHandle(mutex);
    });
    // Logging may start only once the mutex is really held, otherwise the second record could
    // rotate.
    WaitForSingleObject(held, INFINITE);
    LogText(*sink, std::string(58, 'a'));
    LogText(*sink, std::string(58, 'b')); // would rotate, but the lock is elsewhere
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("another quarrow holds its rotation lock"), std::string::npos) << errors[0];
    EXPECT_EQ(fs::file_size(log), 120u);
    EXPECT_FALSE(fs::exists(temp / L"locked.1.log"));
    LogText(*sink, std::string(28, 'c')); // limit re-based on 60 bytes: 120 + 30 <= 160
    // The record fits the raised limit, so no new rotation is tried and the error is not repeated.
    EXPECT_EQ(errors.size(), 1u);
    SetEvent(release);
    holder.join();
    CloseHandle(held);
    CloseHandle(release);
}

TEST(LogRotation, AbandonedMutexIsTakenOver)
{
    TestSupport::TempDir temp;
    auto log = (temp / L"abandoned.log").wstring();
    std::thread dies([&] {
        // The handle stays open, which keeps the named mutex alive after the thread ends; with its
        // last handle closed, the object would vanish instead of being found abandoned.
        HANDLE mutex = CreateMutexW(nullptr, FALSE, SharedRotatingFileSink::MutexName(log).c_str());
        WaitForSingleObject(mutex, INFINITE);
        // The thread ends holding it: the mutex is abandoned.
    });
    dies.join();
    std::vector<std::string> errors;
    auto sink = MakeSink(log, 100, 2, &errors);
    LogText(*sink, std::string(58, 'a'));
    // 60 + 60 passes 100, so this record needs the mutex. A wait on an abandoned mutex does grant
    // ownership, and the sink must treat that as success, not as an error.
    LogText(*sink, std::string(58, 'b'));
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(fs::exists(temp / L"abandoned.1.log"));
}

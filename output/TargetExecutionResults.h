#pragma once
// Per-file line figures and overall percentages of one recorded run, for
// callers that do not want to write SQL: a shared reference to an open
// coverage database, the measured target's path and one summary per source
// file.

#include "database/CoverageDatabase.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Output {

class TargetExecutionResults {
public:
    struct FileRecord {
        std::string filePath; // UTF-8, as stored
        int32_t totalLines = 0;
        int32_t coveredLines = 0;
        bool sourceReadable = false; // the source could be opened when the record was made
    };

    struct LineEntry {
        int32_t lineNumber = 0;
        int32_t executionCount = 0; // low 32 bits of the stored count
        uint64_t reserved = 0;
        bool executable = false;
    };

    struct LineMap {
        std::string filePath;
        std::map<int32_t, LineEntry> lines;
    };

    // Keeps the open database and loads its file records.
    bool AttachDatabase(const std::shared_ptr<Database::CoverageDatabase>& database);
    // Opens a database file read-write and keeps it when it has file records.
    bool OpenDatabase(const std::wstring& path);
    // Reads the target path and the per-file summaries of the database; true
    // when there is at least one record. A failed read leaves no records and
    // returns false at once, so the database's ReadFailed() still tells it
    // apart from a database without records.
    bool Load(Database::CoverageDatabase& database);

    void GetSummaryCounts(int32_t& totalBlocks, int32_t& coveredBlocks, int32_t& totalFunctions,
                          int32_t& coveredFunctions) const;
    float GetBlockCoveragePercent() const;
    void SumFileCounts(int32_t& fileCount, int32_t& coveredLines, int32_t& totalLines,
                       bool readableOnly = false) const;
    float GetLineCoveragePercent(bool readableOnly = false) const;
    LineMap BuildLineMap(const std::string& filePath) const;
    static std::wstring FileNameOf(const std::wstring& path);

    const std::wstring& TargetPath() const { return targetPath_; }
    void SetTargetPath(std::wstring path) { targetPath_ = std::move(path); }
    const std::wstring& DatabasePath() const { return databasePath_; }
    bool IsValid() const { return valid_; }
    void SetValid(bool valid) { valid_ = valid; }
    const std::shared_ptr<Database::CoverageDatabase>& GetDatabase() const { return database_; }
    const std::vector<FileRecord>& Files() const { return files_; }

private:
    std::wstring targetPath_;
    std::wstring databasePath_;
    bool valid_ = false;
    std::shared_ptr<Database::CoverageDatabase> database_;
    std::vector<FileRecord> files_;
};

} // namespace Output

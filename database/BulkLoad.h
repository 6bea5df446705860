#pragma once
// Helpers of the bulk path that loads rows into an empty table in one step
// (not part of the database's API; see BulkLoad.cpp).

#include "database/DatabaseImage.h"

#include <cstdint>
#include <string>

namespace Database::Internal {

// The bytes of a text as SQLite stores it when bound with length -1: up to
// its first NUL byte.
size_t StoredTextBytes(const std::string& text);

// An empty ImageTable with the layout of one of the schema's tables; a table
// without columns for any other name.
ImageTable TableLayout(const std::string& table);

// The cells of a basic_blocks row as the block inserts bind them: the size
// and the instruction count as 32-bit integers, a function start of 0 as NULL.
inline void SetBlockRow(ImageValue* row, ImageValue module, uint64_t start, uint64_t end, uint32_t size,
                        uint16_t instructions, uint64_t functionStart, uint64_t hits)
{
    row[0] = module;
    row[1] = ImageValue::Int(static_cast<int64_t>(start));
    row[2] = ImageValue::Int(static_cast<int64_t>(end));
    row[3] = ImageValue::Int(static_cast<int>(size));
    row[4] = ImageValue::Int(instructions);
    row[5] = functionStart == 0 ? ImageValue::NullValue() : ImageValue::Int(static_cast<int64_t>(functionStart));
    row[6] = ImageValue::Int(static_cast<int64_t>(hits));
}

// The cells of a source_locations row.
inline void SetLocationRow(ImageValue* row, ImageValue module, uint64_t block, ImageValue file, int32_t line)
{
    row[0] = module;
    row[1] = ImageValue::Int(static_cast<int64_t>(block));
    row[2] = file;
    row[3] = ImageValue::Int(line);
}

// How many tables (BulkInsert) and whole databases (ReplaceWithImage) this
// process has written as images: lets tests tell the one-step form from the
// SQL statements, whose results are the same.
uint64_t ImageLoads();

// How many computations wrote their derived tables straight into the image
// of the database (the others wrote them through SQL).
uint64_t DerivedImages();
void CountDerivedImage();

} // namespace Database::Internal

/*
 * Supplies the texts for error codes and the two factories of IPdbParser. Both factories let
 * PdbReader open the input and pass its result through ToExpected, which keeps a failure's code
 * and drops its message.
 */
#include "analysis/pdb/PdbParser.h"
#include "analysis/pdb/PdbReader.h"

namespace pdb {

const char* errorToString(Error error)
{
    switch (error) {
    case Error::Success: return "Success";
    case Error::InvalidArgument: return "Invalid argument";
    case Error::FileNotFound: return "File not found";
    case Error::FileMappingFailed: return "File mapping failed";
    case Error::InvalidPdbSignature: return "Invalid PDB signature";
    case Error::InvalidPdbFormat: return "Invalid PDB format";
    case Error::StreamNotFound: return "Stream not found";
    case Error::CorruptStreamData: return "Corrupt stream data";
    case Error::UnsupportedPdbVersion: return "Unsupported PDB version";
    case Error::OutOfMemory: return "Out of memory";
    case Error::CallbackRequestedAbort: return "Callback requested abort";
    }
    // Reached for a value outside the enumerators, such as one cast from an integer.
    return "Unknown error";
}

namespace {

// Takes the result by value so that ownership of the reader can move into the returned interface
// pointer.
Expected<std::unique_ptr<IPdbParser>> ToExpected(Result<std::unique_ptr<PdbReader>> reader)
{
    if (!reader)
        return reader.Failure().code;
    return std::unique_ptr<IPdbParser>(std::move(reader.Value()));
}

} // namespace

Expected<std::unique_ptr<IPdbParser>> IPdbParser::create(const std::wstring& path)
{
    return ToExpected(PdbReader::OpenFile(path));
}

Expected<std::unique_ptr<IPdbParser>> IPdbParser::createFromMemory(const void* data, uint64_t size)
{
    return ToExpected(PdbReader::OpenMemory(data, size));
}

} // namespace pdb

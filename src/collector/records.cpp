// Tested by tests/collector/records_test.cpp.
#include "collector/records.h"

#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "collect/log.h"
#include "common/civiltime.h"
#include "platform/random.h"

namespace wl::collector {

// Makes the collector's records and turns them into JSON. The New functions give a record its type
// and a fresh random id, the caller fills in the fields, AddError logs and keeps failures, and
// toJSON builds an ordered object from what is there. Keys appear in the order toJSON assigns
// them, so moving a line there changes the output. Optional fields go through the put helpers,
// which leave a key out when its value is empty, zero or false. The time functions at the end give
// UTC text for timestamps.
std::string newUUID() {
    unsigned char b[16];
    if (Error err = secureRandom(b, sizeof b)) {
        // Without the system's random source no id can be trusted to be
        // unique; this does not happen on a working system.
        throw std::runtime_error("no secure random source: " + err.message());
    }
    // Only the top four bits are replaced, so the rest stays random: 0xAB becomes 0x4B, and the
    // third group of the id starts with 4.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    // The top two bits become 10: 0xFF turns into 0xBF, so the fourth group starts with 8, 9, a or
    // b.
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    // 32 hexadecimal digits, 4 hyphens and the closing zero byte.
    char out[37];
    std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

namespace {

// With omitEmpty false an empty string is written as "", so the key is present either way.
void putText(OrderedJson& j, const char* key, const std::string& v, bool omitEmpty) {
    if (omitEmpty && v.empty()) return;
    j[key] = v;
}
// Zero counts as not set: a reader can't tell a measured 0 from a missing value. The number is
// stored as floating point, exact for whole numbers up to 2^53.
void putNumber(OrderedJson& j, const char* key, double v) {
    if (v != 0) j[key] = v;
}
// Keeps the value a 64-bit integer, unlike putNumber; zero is left out here too.
void putInt(OrderedJson& j, const char* key, int64_t v) {
    if (v != 0) j[key] = v;
}
void putBool(OrderedJson& j, const char* key, bool v) {
    if (v) j[key] = true;
}
void putList(OrderedJson& j, const char* key, const std::vector<std::string>& v) {
    if (!v.empty()) j[key] = v;
}

// Maps are kept as Json (keys in byte order); copied into the ordered record
// they keep that order because they are inserted sorted.
OrderedJson ordered(const Json& v) {
    // Rebuilds the value by its type, calling itself for nested objects and arrays. Signed and
    // unsigned integers have separate cases so that values above the int64_t maximum survive. Null
    // and any type not listed become null.
    switch (v.type()) {
        case Json::value_t::object: {
            // Starting from an explicit object keeps an empty nested one as {}; a default-made
            // value would be null.
            OrderedJson o = OrderedJson::object();
            for (auto it = v.begin(); it != v.end(); ++it) o[it.key()] = ordered(it.value());
            return o;
        }
        case Json::value_t::array: {
            OrderedJson a = OrderedJson::array();
            for (const auto& e : v) a.push_back(ordered(e));
            return a;
        }
        case Json::value_t::string: return v.get<std::string>();
        case Json::value_t::boolean: return v.get<bool>();
        case Json::value_t::number_integer: return v.get<int64_t>();
        case Json::value_t::number_unsigned: return v.get<uint64_t>();
        case Json::value_t::number_float: return v.get<double>();
        default: return nullptr;
    }
}

}  // namespace

// Defines the same AddError for each record type below. The message goes to the log at once and
// also into Errors, which toJSON writes as "errors"; returning the record lets calls be chained.
#define WL_ADD_ERROR(Type)                             \
    Type& Type::AddError(const std::string& message) { \
        logLine(message);                              \
        Errors.push_back(message);                     \
        return *this;                                  \
    }
WL_ADD_ERROR(File)
WL_ADD_ERROR(Directory)
WL_ADD_ERROR(RegistryValue)
WL_ADD_ERROR(RegistryKey)
WL_ADD_ERROR(Process)
#undef WL_ADD_ERROR

OrderedJson File::toJSON() const {
    OrderedJson j = OrderedJson::object();
    j["id"] = ID;
    putText(j, "artifact", Artifact, true);
    j["type"] = Type;
    // A Json that was never filled is null, not an object, so both tests are needed to leave out
    // unset and empty maps alike.
    if (Hashes.is_object() && !Hashes.empty()) j["hashes"] = ordered(Hashes);
    // An empty file has no "size" key, because putNumber drops 0.
    putNumber(j, "size", Size);
    j["name"] = Name;
    putText(j, "ctime", Ctime, true);
    putText(j, "mtime", Mtime, true);
    putText(j, "atime", Atime, true);
    if (Origin.is_object() && !Origin.empty()) j["origin"] = ordered(Origin);
    putText(j, "export_path", ExportPath, true);
    putList(j, "errors", Errors);
    if (Attributes.is_object() && !Attributes.empty()) j["attributes"] = ordered(Attributes);
    return j;
}

OrderedJson Directory::toJSON() const {
    OrderedJson j = OrderedJson::object();
    j["id"] = ID;
    putText(j, "artifact", Artifact, true);
    j["type"] = Type;
    j["path"] = Path;
    putText(j, "ctime", Ctime, true);
    putText(j, "mtime", Mtime, true);
    putText(j, "atime", Atime, true);
    putList(j, "errors", Errors);
    return j;
}

OrderedJson RegistryValue::toJSON() const {
    OrderedJson j = OrderedJson::object();
    j["name"] = Name;
    putText(j, "data", Data, true);
    putText(j, "data_type", DataType, true);
    putList(j, "errors", Errors);
    return j;
}

OrderedJson RegistryKey::toJSON() const {
    OrderedJson j = OrderedJson::object();
    j["id"] = ID;
    putText(j, "artifact", Artifact, true);
    j["type"] = Type;
    j["key"] = Key;
    // The key is left out when there are no values, rather than written as an empty array.
    if (!Values.empty()) {
        OrderedJson vs = OrderedJson::array();
        for (const auto& v : Values) vs.push_back(v.toJSON());
        j["values"] = vs;
    }
    putText(j, "modified_time", ModifiedTime, true);
    putList(j, "errors", Errors);
    return j;
}

OrderedJson Process::toJSON() const {
    OrderedJson j = OrderedJson::object();
    j["id"] = ID;
    putText(j, "artifact", Artifact, true);
    j["type"] = Type;
    putText(j, "name", Name, true);
    putText(j, "created_time", CreatedTime, true);
    putText(j, "cwd", Cwd, true);
    putText(j, "command_line", CommandLine, true);
    putText(j, "stdout_path", StdoutPath, true);
    putText(j, "stderr_path", StderrPath, true);
    if (!WMI.empty()) {
        OrderedJson rows = OrderedJson::array();
        for (const auto& r : WMI) rows.push_back(ordered(r));
        j["wmi"] = rows;
    }
    // Exit code 0 is dropped, so a missing "return_code" covers both a program that returned 0 and
    // one whose code was never set.
    putNumber(j, "return_code", ReturnCode);
    putList(j, "errors", Errors);
    putInt(j, "timeout_seconds", TimeoutSeconds);
    // Written only when true; a missing key means false.
    putBool(j, "timed_out", TimedOut);
    putBool(j, "interrupted", Interrupted);
    putInt(j, "code_page", CodePage);
    putText(j, "stdout_utf8_path", StdoutUTF8Path, true);
    putText(j, "stderr_utf8_path", StderrUTF8Path, true);
    putInt(j, "stdout_truncated_bytes", StdoutTruncatedBytes);
    putInt(j, "stderr_truncated_bytes", StderrTruncatedBytes);
    putText(j, "program", Program, true);
    putText(j, "cim", CIM, true);
    if (Attributes.is_object() && !Attributes.empty()) j["attributes"] = ordered(Attributes);
    putText(j, "stdin_path", StdinPath, true);
    putText(j, "stdin_sha256", StdinSHA256, true);
    putInt(j, "stdin_bytes", StdinBytes);
    return j;
}

File NewFile() {
    File f;
    f.ID = "file--" + newUUID();
    f.Type = "file";
    return f;
}

Directory NewDirectory() {
    Directory d;
    d.ID = "directory--" + newUUID();
    d.Type = "directory";
    return d;
}

Process NewProcess() {
    Process p;
    p.ID = "process--" + newUUID();
    p.Type = "process";
    return p;
}

std::string rfc3339Nano(int64_t ns) {
    int64_t secs = ns / 1000000000;
    int64_t frac = ns % 1000000000;
    // Division rounds toward zero, so a time before 1970 leaves a negative remainder. For ns = -1,
    // secs 0 and frac -1 become -1 and 999999999, which gives 1969-12-31T23:59:59.999999999Z.
    if (frac < 0) {
        frac += 1000000000;
        --secs;
    }
    return rfc3339(secs, frac);
}

// Expects frac in nanoseconds from 0 to 999999999, as rfc3339Nano passes it; a larger value would
// print more than nine digits and read as a different fraction.
std::string rfc3339(int64_t secs, int64_t frac) {
    CivilTime c = civilFromUnix(secs);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d", static_cast<long long>(c.year), c.month, c.day,
                  c.hour, c.minute, c.second);
    std::string out = buf;
    // Whole seconds get no fraction at all. Otherwise nine padded digits lose their trailing
    // zeros: 500000000 gives ".500000000", then ".5". As frac is not zero, the trimming stops at a
    // digit before it reaches the point.
    if (frac) {
        char f[16];
        std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
        std::string fs = f;
        while (fs.back() == '0') fs.pop_back();
        out += fs;
    }
    out += 'Z';
    return out;
}

}  // namespace wl::collector

// Drives the record parser with arbitrary lines: it must never read past the text
// and must accept only lines it can fully decode.
#include "record.h"

#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string line(reinterpret_cast<const char *>(data), size);
    record r;
    if (record_parse(line.c_str(), &r) == 0) {
        // Accepted records hold well-formed ids and a NUL-free content of the stated length.
        if (!cache_id_valid(r.from) || !cache_id_valid(r.to) || r.ts < 0 || r.content_len > RECORD_CONTENT_MAX ||
            std::strlen(r.content) != r.content_len)
            __builtin_trap();
    }
    return 0;
}

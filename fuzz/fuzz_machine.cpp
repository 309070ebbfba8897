// Translates arbitrary server reply lines into machine output: machine_response
// for every request keyword it serves and machine_server_error on its own. Every
// run must write exactly one JSON object on one line, beginning with "schema":1
// and "type", an error object exactly when it reports 1 (and then with the error
// latch set), and for "ERR " lines the code and message the rules give.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "machine.h"

namespace {

// A strict reader of the one object a writer prints: string and integer values
// and the arrays of the version object are all it needs to know. Returns false
// on anything that is not well-formed JSON; fills the members with string values
// decoded (\u00xx escapes only as the writers use them) and integers as text.
struct json_reader {
    const std::string &s;
    size_t i = 0;
    std::vector<std::pair<std::string, std::string>> members;

    bool ws() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) i++;
        return true;
    }
    bool string(std::string *out) {
        if (i >= s.size() || s[i] != '"') return false;
        i++;
        while (i < s.size()) {
            unsigned char c = static_cast<unsigned char>(s[i++]);
            if (c == '"') return true;
            if (c < 0x20) return false;   // raw control bytes are never valid inside a string
            if (c != '\\') {
                out->push_back(char(c));
                continue;
            }
            if (i >= s.size()) return false;
            char e = s[i++];
            switch (e) {
            case '"': out->push_back('"'); break;
            case '\\': out->push_back('\\'); break;
            case '/': out->push_back('/'); break;
            case 'b': out->push_back('\b'); break;
            case 'f': out->push_back('\f'); break;
            case 'n': out->push_back('\n'); break;
            case 'r': out->push_back('\r'); break;
            case 't': out->push_back('\t'); break;
            case 'u': {
                if (i + 4 > s.size()) return false;
                unsigned v = 0;
                for (int k = 0; k < 4; k++) {
                    char h = s[i++];
                    v <<= 4;
                    if (h >= '0' && h <= '9') v |= unsigned(h - '0');
                    else if (h >= 'a' && h <= 'f') v |= unsigned(h - 'a' + 10);
                    else if (h >= 'A' && h <= 'F') v |= unsigned(h - 'A' + 10);
                    else return false;
                }
                if (v > 0xff) return false;   // the writers escape single bytes only
                out->push_back(char(v));
                break;
            }
            default: return false;
            }
        }
        return false;
    }
    bool number(std::string *out) {
        size_t st = i;
        if (i < s.size() && s[i] == '-') i++;
        if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
        if (s[i] == '0' && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') return false;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
        *out = s.substr(st, i - st);
        return true;
    }
    bool value(std::string *out, int depth) {
        ws();
        if (i >= s.size() || depth > 4) return false;
        if (s[i] == '"') return string(out);
        if (s[i] == '[') {
            i++;
            ws();
            if (i < s.size() && s[i] == ']') return ++i, true;
            for (;;) {
                std::string v;
                if (!value(&v, depth + 1)) return false;
                ws();
                if (i < s.size() && s[i] == ',') {
                    i++;
                    continue;
                }
                return i < s.size() && s[i++] == ']';
            }
        }
        if (s[i] == '{') {
            json_reader inner{s, i, {}};
            if (!inner.object(depth + 1)) return false;
            i = inner.i;
            return true;
        }
        return number(out);
    }
    bool object(int depth) {
        ws();
        if (i >= s.size() || s[i++] != '{') return false;
        ws();
        if (i < s.size() && s[i] == '}') return ++i, true;
        for (;;) {
            ws();
            std::string k, v;
            if (!string(&k)) return false;
            ws();
            if (i >= s.size() || s[i++] != ':') return false;
            if (!value(&v, depth)) return false;
            members.emplace_back(k, v);
            ws();
            if (i < s.size() && s[i] == ',') {
                i++;
                continue;
            }
            return i < s.size() && s[i++] == '}';
        }
    }
};

std::string output_of(FILE *f) {
    std::fflush(f);
    long n = std::ftell(f);
    std::string out(size_t(n > 0 ? n : 0), '\0');
    std::rewind(f);
    if (n > 0 && std::fread(out.data(), 1, out.size(), f) != out.size()) fuzz::fail("cannot read the output back");
    return out;
}

// Checks one written object; returns its members.
std::vector<std::pair<std::string, std::string>> one_object(const std::string &out, int rc) {
    fuzz::check(!out.empty() && out.back() == '\n' && out.find('\n') == out.size() - 1,
                "the output is not exactly one line");
    json_reader r{out, 0, {}};
    fuzz::check(r.object(0) && r.ws() && r.i == out.size(), "the output is not one JSON object");
    fuzz::check(r.members.size() >= 2 && r.members[0].first == "schema" && r.members[0].second == "1" &&
                    r.members[1].first == "type",
                "the object does not begin with schema 1 and its type");
    bool error = r.members[1].second == "error";
    fuzz::check(error == (rc == 1) && (rc == 0 || rc == 1), "the result disagrees with the object's type");
    fuzz::check(error == (machine_failed() != 0), "the error latch disagrees with the object");
    if (error)
        fuzz::check(r.members.size() == 4 && r.members[2].first == "code" && r.members[3].first == "message",
                    "an error object without exactly code and message");
    return r.members;
}

// What machine_server_error must make of a line.
std::pair<std::string, std::string> server_error_want(const std::string &line) {
    if (line.compare(0, 4, "ERR ") != 0) return {"protocol-error", "unexpected server response"};
    std::string rest = line.substr(4);
    size_t sp = rest.find(' ');
    std::string code = sp == std::string::npos ? rest : rest.substr(0, sp);
    if (code.empty() || code.size() > MACHINE_CODE_MAX) return {"protocol-error", "invalid server error"};
    return {code, sp == std::string::npos ? rest : rest.substr(sp + 1)};
}

const char *const REQUESTS[] = {"SEND", "CREATE", "AVATAR", "META", "RENAME", "ROOMMODE", "DELEGATE", "ROOM"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const char *request = REQUESTS[data[0] % 8];
    std::string line(reinterpret_cast<const char *>(data + 1), size - 1);
    line = line.c_str();   // the reader hands lines over as C strings

    static FILE *f = std::tmpfile();
    if (!f) fuzz::fail("tmpfile");
    machine_test_output(f);

    // The reply translation.
    std::rewind(f);
    if (ftruncate(fileno(f), 0) != 0) fuzz::fail("ftruncate");
    machine_test_reset();
    int rc = machine_response(request, line.c_str());
    auto members = one_object(output_of(f), rc);
    if (line.compare(0, 4, "ERR ") == 0) {
        auto want = server_error_want(line);
        fuzz::check(members[2].second == want.first && members[3].second == want.second,
                    "an ERR line gave another code or message");
    }
    if (rc == 0 && line.compare(0, 3, "OK ") == 0)
        fuzz::check(members.size() == 3 && members[2].first == "end_offset" &&
                        std::strtoll(members[2].second.c_str(), nullptr, 10) ==
                            std::strtoll(line.c_str() + 3, nullptr, 10),
                    "an OK offset was not passed on");

    // The error translation on its own.
    std::rewind(f);
    if (ftruncate(fileno(f), 0) != 0) fuzz::fail("ftruncate");
    machine_test_reset();
    rc = machine_server_error(line.c_str());
    fuzz::check(rc == 1, "machine_server_error did not return 1");
    members = one_object(output_of(f), rc);
    auto want = server_error_want(line);
    fuzz::check(members[2].second == want.first && members[3].second == want.second,
                "machine_server_error gave another code or message");
    machine_test_output(nullptr);
    return 0;
}

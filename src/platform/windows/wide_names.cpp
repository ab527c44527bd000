// Names between the program and the system: UTF-8 inside, UTF-16 in every
// call of the system, so that a name reaches the system as it is, whatever
// the code page, and at any length.
#include "calls.h"

#include "platform/utf8.h"

#include <cerrno>
#include <new>
#include <windows.h>

namespace {

constexpr char32_t FIRST_LOW_SURROGATE = 0xDC00;

bool is_high_surrogate(char32_t unit) { return unit >= 0xD800 && unit < FIRST_LOW_SURROGATE; }
bool is_low_surrogate(char32_t unit) { return unit >= FIRST_LOW_SURROGATE && unit <= 0xDFFF; }

// Whether `path` is in a form that the system takes as it is: the long
// form, or a device's.
bool is_literal_path(const std::wstring& path)
{
    return path.size() >= 4 && path[0] == L'\\' && path[1] == L'\\' && (path[2] == L'?' || path[2] == L'.')
        && path[3] == L'\\';
}

} // namespace

Error widen(const std::string& name, std::wstring* wide)
{
    return unless_out_of_memory([&] {
        wide->clear();
        wide->reserve(name.size());
        for (std::size_t i = 0; i < name.size();) {
            char32_t code = 0;
            std::size_t length = utf8_decode(name.data() + i, name.size() - i, &code);
            if (length == 0)
                return Error(EILSEQ);
            if (code >= 0x10000) {
                code -= 0x10000;
                wide->push_back(static_cast<wchar_t>(0xD800 + (code >> 10)));
                wide->push_back(static_cast<wchar_t>(FIRST_LOW_SURROGATE + (code & 0x3FF)));
            } else {
                wide->push_back(static_cast<wchar_t>(code));
            }
            i += length;
        }
        return Error();
    });
}

std::size_t utf8_from_utf16(const wchar_t* wide, std::size_t length, char* out)
{
    char* start = out;
    for (std::size_t i = 0; i < length; ++i) {
        char32_t code = static_cast<char16_t>(wide[i]);
        char32_t next = i + 1 < length ? static_cast<char16_t>(wide[i + 1]) : 0;
        if (is_high_surrogate(code) && is_low_surrogate(next)) {
            code = 0x10000 + ((code - 0xD800) << 10) + (next - FIRST_LOW_SURROGATE);
            ++i;
        }
        out += utf8_encode(code, out);
    }
    return static_cast<std::size_t>(out - start);
}

Error narrow(const wchar_t* wide, std::size_t length, std::string* name)
{
    return unless_out_of_memory([&] {
        name->resize(UTF8_BYTES_PER_UNIT * length);
        name->resize(utf8_from_utf16(wide, length, name->data()));
        return Error();
    });
}

Error widen_path(const std::string& path, std::wstring* wide)
{
    if (Error error = widen(path, wide); error.failed())
        return error;
    if (wide->empty() || is_literal_path(*wide))
        return Error();
    return unless_out_of_memory([&] {
        std::wstring full(MAX_PATH, L'\0');
        for (;;) {
            DWORD n = GetFullPathNameW(wide->c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
            if (n == 0)
                return system_error();
            if (n < full.size()) {
                full.resize(n);
                break;
            }
            full.resize(n);
        }
        // Short enough for the usual form: the name as given, which the
        // system reads by its usual rules.
        if (full.size() < MAX_PATH || is_literal_path(full))
            return Error();
        if (full.size() > 2 && full[0] == L'\\' && full[1] == L'\\')
            wide->assign(L"\\\\?\\UNC\\").append(full, 2);
        else
            wide->assign(L"\\\\?\\").append(full);
        return Error();
    });
}

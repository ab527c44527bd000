// The line-ending conversion engine.
//
// Every mode acts on a single byte value, CR or LF, and copies all other
// bytes unchanged. Runs of ordinary bytes are found with memchr and copied
// whole; where the special byte comes thick, a branch-free loop takes over
// for a stretch, so that dense input does not pay a call per byte.
#include "convert.h"

#include <cstring>

namespace {

// What one mode writes for its special byte: `length` bytes of `replacement`.
struct ByteRule {
    unsigned char special;
    unsigned char length;
    unsigned char replacement[2];
};

ByteRule rule_for(ConversionMode mode)
{
    switch (mode) {
    case ConversionMode::UnixToDos: return {LF, 2, {CR, LF}};
    case ConversionMode::MacToUnix: return {CR, 1, {LF, 0}};
    case ConversionMode::MacToDos:  return {CR, 2, {CR, LF}};
    case ConversionMode::UnixToMac: return {LF, 1, {CR, 0}};
    case ConversionMode::DeleteCr:  return {CR, 0, {0, 0}};
    case ConversionMode::DeleteLf:  return {LF, 0, {0, 0}};
    case ConversionMode::DosToUnix: break;
    }
    return {CR, 1, {CR, 0}};
}

// A run shorter than this before a special byte counts as dense input ...
constexpr std::size_t DENSE_RUN = 8;
// ... which is then converted byte by byte for this many bytes.
constexpr std::size_t DENSE_STRETCH = 256;

// Converts [p, end) under `rule` into `q`, which has room for twice as
// many bytes plus one; returns the end of the output.
unsigned char* convert_run(const unsigned char* p, const unsigned char* end,
                           unsigned char* q, const ByteRule& rule)
{
    while (p < end) {
        auto hit = static_cast<const unsigned char*>(std::memchr(p, rule.special, end - p));
        if (hit == nullptr) {
            std::memcpy(q, p, end - p);
            return q + (end - p);
        }
        std::size_t run = hit - p;
        std::memcpy(q, p, run);
        q += run;
        q[0] = rule.replacement[0];
        q[1] = rule.replacement[1];
        q += rule.length;
        p = hit + 1;
        if (run < DENSE_RUN) {
            const unsigned char* stop = std::size_t(end - p) < DENSE_STRETCH ? end : p + DENSE_STRETCH;
            for (; p < stop; ++p) {
                bool special = *p == rule.special;
                q[0] = special ? rule.replacement[0] : *p;
                q[1] = rule.replacement[1];
                q += special ? rule.length : 1;
            }
        }
    }
    return q;
}

void convert_by_rule(InputStream& in, OutputStream& out, const ByteRule& rule)
{
    std::size_t max_take = (out.capacity - 1) / 2;
    while (std::size_t available = input_fill(in)) {
        std::size_t take = available < max_take ? available : max_take;
        unsigned char* q = output_reserve(out, 2 * take + 1);
        const unsigned char* p = input_data(in);
        output_commit(out, convert_run(p, p + take, q, rule) - q);
        input_consume(in, take);
    }
}

// DosToUnix on [p, end): a CR followed by an LF is dropped. A CR in the last
// byte cannot be decided yet: it is held (not written) and `*holding` set.
unsigned char* drop_cr_before_lf(const unsigned char* p, const unsigned char* end,
                                 unsigned char* q, bool* holding)
{
    const unsigned char* last = end - 1;
    while (p < end) {
        auto hit = static_cast<const unsigned char*>(std::memchr(p, CR, end - p));
        if (hit == nullptr) {
            std::memcpy(q, p, end - p);
            return q + (end - p);
        }
        std::size_t run = hit - p;
        std::memcpy(q, p, run);
        q += run;
        if (hit == last) {
            *holding = true;
            return q;
        }
        *q = CR;
        q += hit[1] != LF;
        p = hit + 1;
        if (run < DENSE_RUN) {
            const unsigned char* stop = std::size_t(last - p) < DENSE_STRETCH ? last : p + DENSE_STRETCH;
            for (; p < stop; ++p) {
                *q = *p;
                q += !(p[0] == CR && p[1] == LF);
            }
        }
    }
    return q;
}

void convert_dos_to_unix(InputStream& in, OutputStream& out)
{
    bool holding = false;   // a CR read last, not yet written
    std::size_t max_take = out.capacity - 1;
    while (std::size_t available = input_fill(in)) {
        std::size_t take = available < max_take ? available : max_take;
        unsigned char* q = output_reserve(out, take + 1);
        unsigned char* start = q;
        const unsigned char* p = input_data(in);
        if (holding) {
            holding = false;
            *q = CR;
            q += *p != LF;
        }
        q = drop_cr_before_lf(p, p + take, q, &holding);
        output_commit(out, q - start);
        input_consume(in, take);
    }
    if (holding) {
        *output_reserve(out, 1) = CR;
        output_commit(out, 1);
    }
}

} // namespace

void convert_stream(InputStream& in, OutputStream& out, ConversionMode mode)
{
    if (mode == ConversionMode::DosToUnix)
        convert_dos_to_unix(in, out);
    else
        convert_by_rule(in, out, rule_for(mode));
}

// The line-ending conversion engine.
//
// Every mode acts on a single byte value, CR or LF, and copies all other
// bytes unchanged. Text has few of them, so the input is taken sixteen
// bytes at a time where the processor has vector registers. A block with
// no special byte, or with one, is written with unaligned stores: one
// where a byte is dropped, two where one is inserted. A block with
// several, and the last bytes of a run, go byte by byte, free of branches
// on the data: a mispredicted branch per byte would cost more than the
// work itself. Modes that replace one byte by another are a byte map.
#include "engine.h"

#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define LINEND_VECTOR_BLOCKS 1
#endif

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

constexpr std::size_t BLOCK = 16;
// A block is taken whole only with this many input bytes left, since its
// stores read up to 34 bytes ahead.
constexpr std::size_t BLOCK_REACH = 48;

#ifdef LINEND_VECTOR_BLOCKS
__m128i load_block(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
void store_block(unsigned char* q, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(q), v); }

// Bit i is set where byte i of `v` equals the byte of `pattern`.
unsigned block_mask(__m128i v, __m128i pattern)
{
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, pattern)));
}

// Position of the lowest set bit of `m`, 16 if there is none.
unsigned first_bit(unsigned m)
{
    return static_cast<unsigned>(__builtin_ctz(m | 0x10000u));
}

// For each place k of a block (16: none), the bytes before k as a mask.
struct PlaceMasks {
    alignas(16) unsigned char before[BLOCK + 1][BLOCK];
};

constexpr PlaceMasks make_place_masks()
{
    PlaceMasks m{};
    for (std::size_t k = 0; k <= BLOCK; ++k)
        for (std::size_t i = 0; i < BLOCK; ++i)
            m.before[k][i] = i < k ? 0xFF : 0;
    return m;
}

constexpr PlaceMasks PLACE_MASKS = make_place_masks();

// The 16 bytes of [p, p + 17) without the byte at k (16: none). `v` holds
// the first 16: the bytes before k come from it, the rest from one byte
// further on. One store then writes the block.
__m128i drop_byte(__m128i v, const unsigned char* p, unsigned k)
{
    __m128i before = _mm_load_si128(reinterpret_cast<const __m128i*>(PLACE_MASKS.before[k]));
    return _mm_or_si128(_mm_and_si128(before, v), _mm_andnot_si128(before, load_block(p + 1)));
}
#endif

// [p, end) byte by byte under a rule of length 0 or 2: the special byte
// becomes `first` and `second`, with `step` (-1 or 1) output bytes more than
// one. The rule comes in by value, since every byte stored could alias it.
unsigned char* convert_bytes(const unsigned char* p, const unsigned char* end, unsigned char* q,
                             unsigned special, unsigned first, unsigned char second, int step)
{
    for (; p < end; ++p) {
        unsigned c = *p;
        unsigned hit = c == special;
        unsigned mask = 0u - hit;
        q[0] = static_cast<unsigned char>(c ^ (mask & (c ^ first)));
        q[1] = second;
        q += 1 + static_cast<int>(hit) * step;
    }
    return q;
}

// Converts [p, end) under a rule of length 0 or 2 into `q`; returns the end
// of the output. Writes at most 2 (end - p) + OUTPUT_SLACK bytes.
unsigned char* convert_run(const unsigned char* p, const unsigned char* end, unsigned char* q,
                           const ByteRule& rule)
{
    const unsigned special = rule.special;
    const unsigned first = rule.replacement[0];
    const unsigned char second = rule.replacement[1];
    const int step = rule.length - 1;  // extra output bytes for a special byte: -1 or 1
#ifdef LINEND_VECTOR_BLOCKS
    // The byte inserted for a special byte at k, and its place: CR before
    // an LF at k, or LF after a CR at k.
    const unsigned char inserted = special == LF ? CR : LF;
    const unsigned offset = special == LF ? 0 : 1;
    const __m128i pattern = _mm_set1_epi8(static_cast<char>(special));
    while (std::size_t(end - p) >= BLOCK_REACH) {
        __m128i v = load_block(p);
        unsigned m = block_mask(v, pattern);
        if ((m & (m - 1)) == 0) {
            // At most one special byte, at k (16: none). What is stored past
            // the block's output is written again by the next block.
            unsigned k = first_bit(m);
            unsigned hit = m != 0;
            if (step < 0) {
                store_block(q, drop_byte(v, p, k));
                q += BLOCK - hit;
            } else {
                store_block(q, v);
                q[k + offset] = inserted;
                store_block(q + k + offset + 1, load_block(p + k + offset));
                q += BLOCK + hit;
            }
        } else {
            q = convert_bytes(p, p + BLOCK, q, special, first, second, step);
        }
        p += BLOCK;
    }
#endif
    return convert_bytes(p, end, q, special, first, second, step);
}

// Maps every byte to one byte: a loop the compiler turns into vector code.
void map_bytes(const unsigned char* p, std::size_t n, unsigned char* __restrict q, unsigned special,
               unsigned replacement)
{
    const unsigned flip = special ^ replacement;
    for (std::size_t i = 0; i < n; ++i) {
        unsigned c = p[i];
        q[i] = static_cast<unsigned char>(c ^ ((c == special) ? flip : 0u));
    }
}

// Room the block stores may use past the end of the output.
constexpr std::size_t OUTPUT_SLACK = 64;

void convert_by_rule(InputStream& in, OutputStream& out, const ByteRule& rule)
{
    std::size_t max_take = (out.capacity - OUTPUT_SLACK) / 2;
    while (std::size_t available = input_fill(in)) {
        std::size_t take = available < max_take ? available : max_take;
        unsigned char* q = output_reserve(out, 2 * take + OUTPUT_SLACK);
        const unsigned char* p = input_data(in);
        if (rule.length == 1) {
            map_bytes(p, take, q, rule.special, rule.replacement[0]);
            output_commit(out, take);
        } else {
            output_commit(out, convert_run(p, p + take, q, rule) - q);
        }
        input_consume(in, take);
    }
}

// Bytes [p, p + n) of a DosToUnix run, each with its successor at hand: a CR
// followed by an LF is dropped.
unsigned char* drop_cr_bytes(const unsigned char* p, std::size_t n, unsigned char* q)
{
    for (const unsigned char* stop = p + n; p < stop; ++p) {
        unsigned c = p[0];
        *q = static_cast<unsigned char>(c);
        q += 1 - ((c == CR) & (p[1] == LF));
    }
    return q;
}

// DosToUnix on [p, end): a CR followed by an LF is dropped. A CR in the last
// byte cannot be decided yet: it is held (not written) and `*holding` set.
unsigned char* drop_cr_before_lf(const unsigned char* p, const unsigned char* end,
                                 unsigned char* q, bool* holding)
{
    const unsigned char* last = end - 1;
#ifdef LINEND_VECTOR_BLOCKS
    const __m128i crs = _mm_set1_epi8(static_cast<char>(CR));
    const __m128i lfs = _mm_set1_epi8(static_cast<char>(LF));
    while (std::size_t(end - p) >= BLOCK_REACH) {
        __m128i v = load_block(p);
        unsigned drop = block_mask(v, crs) & block_mask(load_block(p + 1), lfs);
        if ((drop & (drop - 1)) == 0) {
            store_block(q, drop_byte(v, p, first_bit(drop)));
            q += BLOCK - (drop != 0);
        } else {
            q = drop_cr_bytes(p, BLOCK, q);
        }
        p += BLOCK;
    }
#endif
    q = drop_cr_bytes(p, last - p, q);
    if (*last == CR)
        *holding = true;
    else
        *q++ = *last;
    return q;
}

void convert_dos_to_unix(InputStream& in, OutputStream& out)
{
    bool holding = false;   // a CR read last, not yet written
    std::size_t max_take = out.capacity - OUTPUT_SLACK;
    while (std::size_t available = input_fill(in)) {
        std::size_t take = available < max_take ? available : max_take;
        unsigned char* q = output_reserve(out, take + OUTPUT_SLACK);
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

std::size_t find_first_change(const unsigned char* p, std::size_t n, ConversionMode mode)
{
    // Every mode changes its special byte wherever it stands, but for the
    // CR that DosToUnix drops only before an LF.
    unsigned char special = rule_for(mode).special;
    const unsigned char* end = p + n;
    for (const unsigned char* q = p; q < end; ++q) {
        q = static_cast<const unsigned char*>(std::memchr(q, special, end - q));
        if (q == nullptr)
            break;
        if (mode != ConversionMode::DosToUnix || (q + 1 < end && q[1] == LF))
            return q - p;
    }
    return n;
}

void convert_stream(InputStream& in, OutputStream& out, ConversionMode mode)
{
    if (mode == ConversionMode::DosToUnix)
        convert_dos_to_unix(in, out);
    else
        convert_by_rule(in, out, rule_for(mode));
}

// The block scanners behind text_files.h, shared by the SSE2 and AVX2 files:
// an instruction-set file supplies the function that classifies 64 bytes into
// bit masks; the event loops here are the same for every path.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "commands/text_files.h"
#include "commands/text_scan_masks.h"
#include "common/cp932.h"

namespace kavro::commands::scan {

using MaskFn = void (*)(const uint8_t* block64, BlockMasks* out);

// Trail bytes of a block from its lead-byte candidates: a run of candidates
// pairs up from its first byte, and a real lead makes the next byte a trail
// whatever it is. `carry` is 1 when bit 0 is the trail of the previous
// block's last byte; it is updated for the next block. (The odd/even series
// trick that JSON scanners use for runs of backslashes.)
inline uint64_t TrailMask(uint64_t lead, uint64_t* carry) {
  constexpr uint64_t kOdd = 0xAAAAAAAAAAAAAAAAull;
  uint64_t potential = lead & ~*carry;
  uint64_t code = (((potential << 1) | kOdd) - potential) ^ kOdd;
  uint64_t trail = code ^ (lead | *carry);
  *carry = (code & lead) >> 63;
  return trail;
}

// Bits a..b-1 (a <= 64, b <= 64).
inline uint64_t RangeMask(size_t a, size_t b) {
  if (a >= b) return 0;
  uint64_t hi = b >= 64 ? ~0ull : (1ull << b) - 1;
  return hi & ~((1ull << a) - 1);
}

// Length of [start, start+length) cut to `limit` bytes at a character boundary.
inline size_t CutLength(const uint8_t* data, size_t size, size_t start, size_t length, size_t limit) {
  if (length <= limit) return length;
  size_t i = start, end = start + limit;
  while (i < end) {
    size_t step = (IsCp932LeadByte(data[i]) && i + 1 < size) ? 2 : 1;
    if (i + step > end) break;
    i += step;
  }
  return i - start;
}

// Reads data in 64-byte blocks (the last one copied into a zeroed buffer)
// and hands each to visit(block, base, n, masks, trail).
template <typename Visit>
inline void ForEachBlock(const uint8_t* data, size_t size, MaskFn masks, Visit&& visit) {
  uint64_t carry = 0;
  alignas(64) uint8_t tail[64];
  for (size_t base = 0; base < size; base += 64) {
    size_t n = std::min<size_t>(64, size - base);
    const uint8_t* p = data + base;
    if (n < 64) {
      std::memset(tail, 0, sizeof tail);
      std::memcpy(tail, p, n);
      p = tail;
    }
    BlockMasks m;
    masks(p, &m);
    uint64_t trail = TrailMask(m.lead, &carry);
    if (!visit(p, base, n, m, trail)) return;
  }
}

template <bool kSplit>
int64_t CsvBlocks(const uint8_t* data, size_t size, size_t max_fields, std::vector<TextSpan>* fields, MaskFn masks) {
  int64_t count = 0;
  bool dq = false, sq = false, has_comma = false, has_content = false, skip_lf = false;
  size_t field_start = 0;
  bool field_blank = true;
  if (kSplit && max_fields == 0) return 0;
  auto emit = [&](size_t start, size_t end) {
    fields->push_back({start, CutLength(data, size, start, end - start, kCsvFieldLimit)});
    return fields->size() < max_fields;
  };
  ForEachBlock(data, size, masks, [&](const uint8_t* p, size_t base, size_t n, const BlockMasks& m, uint64_t trail) {
    uint64_t valid = n == 64 ? ~0ull : (1ull << n) - 1;
    uint64_t events = (m.comma | m.dquote | m.squote | m.cr | m.lf) & ~trail & valid;
    uint64_t content = (~(m.blank | m.dquote | m.squote | m.cr | m.lf | m.comma) | trail) & valid;
    size_t seg = 0;
    if (skip_lf) {
      skip_lf = false;
      if ((events & 1) && p[0] == '\n') {
        events &= ~1ull;
        seg = 1;
        if (kSplit) field_start = base + 1;
      }
    }
    // Bytes between events are blanks or content.
    auto segment = [&](size_t a, size_t b) {
      uint64_t c = content & RangeMask(a, b);
      if (c) has_content = true;
      if (kSplit && field_blank && a < b) {
        if (c) {
          size_t f = static_cast<size_t>(__builtin_ctzll(c));
          if (f > a) field_start = base + f;
          field_blank = false;
        } else {
          field_start = base + b;
        }
      }
    };
    while (events) {
      size_t pos = static_cast<size_t>(__builtin_ctzll(events));
      events &= events - 1;
      segment(seg, pos);
      uint8_t b = p[pos];
      seg = pos + 1;
      if (b == ',') {
        if (dq || sq) {
          has_content = true;
          if (kSplit) field_blank = false;
        } else {
          ++count;
          has_comma = true;
          if (kSplit) {
            if (!emit(field_start, base + pos)) return false;
            field_start = base + pos + 1;
            field_blank = true;
          }
        }
      } else if (b == '"') {
        dq = !dq;
      } else if (b == '\'') {
        sq = !sq;
      } else {  // a line end
        size_t next = base + pos + 1;
        if (b == '\r') {
          if (pos + 1 < n) {
            if (p[pos + 1] == '\n') {
              events &= ~(1ull << (pos + 1));
              ++next;
              seg = pos + 2;
            }
          } else {
            skip_lf = true;
          }
        }
        if (has_comma || has_content) {
          ++count;
          if (kSplit && !emit(field_start, base + pos)) return false;
        }
        has_comma = has_content = dq = false;
        if (kSplit) {
          field_start = next;
          field_blank = true;
        }
      }
    }
    segment(seg, n);
    return true;
  });
  return count;
}

inline bool LineBlocks(const uint8_t* data, size_t size, size_t max_lines, std::vector<TextSpan>* lines,
                       MaskFn masks) {
  bool whole = true, skip_lf = false;
  size_t start = 0;
  ForEachBlock(data, size, masks, [&](const uint8_t* p, size_t base, size_t n, const BlockMasks& m, uint64_t trail) {
    uint64_t valid = n == 64 ? ~0ull : (1ull << n) - 1;
    uint64_t events = (m.cr | m.lf) & ~trail & valid;
    if (skip_lf) {
      skip_lf = false;
      if ((events & 1) && p[0] == '\n') {
        events &= ~1ull;
        start = base + 1;
      }
    }
    while (events) {
      size_t pos = static_cast<size_t>(__builtin_ctzll(events));
      events &= events - 1;
      if (lines->size() >= max_lines) {
        whole = false;
        return false;
      }
      lines->push_back({start, CutLength(data, size, start, base + pos - start, kTextLineLimit)});
      start = base + pos + 1;
      if (p[pos] == '\r') {
        if (pos + 1 < n) {
          if (p[pos + 1] == '\n') {
            events &= ~(1ull << (pos + 1));
            ++start;
          }
        } else {
          skip_lf = true;
        }
      }
    }
    return true;
  });
  return whole;
}

}  // namespace kavro::commands::scan

/*
 * Converts between UtcTime instants and RFC 3339 text. format_rfc3339 splits the instant into a
 * calendar date and a time of day, then appends the shortest exact fraction and the chosen suffix.
 * parse_rfc3339 moves one cursor left to right through two small helpers that fail on the first
 * unexpected character. It then range-checks the fields and folds date, time and offset into
 * nanoseconds since the epoch.
 */
#include "time_text.h"

#include <cstdint>
#include <cstdio>
#include <limits>

namespace kavri::net {

namespace chr = std::chrono;

UtcTime system_utc_now() { return chr::time_point_cast<chr::nanoseconds>(chr::system_clock::now()); }

std::string format_rfc3339(UtcTime time, UtcSuffix suffix) {
  const auto since_epoch = time.time_since_epoch();
  // floor, not truncation, so an instant before the epoch still lands in the day that contains it
  // and leaves a non-negative time of day for hh_mm_ss.
  const auto day_start = chr::floor<chr::days>(since_epoch);
  const chr::year_month_day date{chr::sys_days{day_start}};
  const chr::hh_mm_ss clock{chr::floor<chr::nanoseconds>(since_epoch - day_start)};
  char text[64];
  int n = std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                        static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                        static_cast<int>(clock.seconds().count()));
  std::string out(text, static_cast<std::size_t>(n));
  const long long nanos = clock.subseconds().count();
  if (nanos != 0) {
    // Picks the shortest exact width: 120,000,000 ns is a multiple of 1,000,000 and prints as
    // ".120", while 1,000 ns is a multiple of 1,000 only and prints as ".000001".
    if (nanos % 1'000'000 == 0) {
      n = std::snprintf(text, sizeof text, ".%03lld", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      n = std::snprintf(text, sizeof text, ".%06lld", nanos / 1'000);
    } else {
      n = std::snprintf(text, sizeof text, ".%09lld", nanos);
    }
    out.append(text, static_cast<std::size_t>(n));
  }
  out += suffix == UtcSuffix::kZ ? "Z" : "+00:00";
  return out;
}

namespace {

// Reads exactly `width` decimal digits at `pos`.
bool read_digits(std::string_view text, std::size_t& pos, int width, int& value) {
  // On failure pos may be left partway through the field; every caller then rejects the whole
  // text.
  if (pos + static_cast<std::size_t>(width) > text.size()) return false;
  value = 0;
  for (int i = 0; i < width; ++i) {
    const char c = text[pos++];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::optional<UtcTime> parse_rfc3339(std::string_view text) {
  std::size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!read_digits(text, pos, 4, year) || !expect(text, pos, '-') || !read_digits(text, pos, 2, month) ||
      !expect(text, pos, '-') || !read_digits(text, pos, 2, day)) {
    return std::nullopt;
  }
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't')) return std::nullopt;
  ++pos;
  if (!read_digits(text, pos, 2, hour) || !expect(text, pos, ':') || !read_digits(text, pos, 2, minute) ||
      !expect(text, pos, ':') || !read_digits(text, pos, 2, second)) {
    return std::nullopt;
  }
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth still advance pos and are counted but add nothing. ".5" gives nanos
      // 5 and digits 1, and the loop below scales it by 10^8 to 500,000,000.
      if (digits < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  int offset_minutes = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!read_digits(text, pos, 2, oh) || !expect(text, pos, ':') || !read_digits(text, pos, 2, om) || oh > 23 ||
        om > 59) {
      return std::nullopt;
    }
    // The offset is subtracted below: +02:00 is 120 minutes, so 11:30 at that offset becomes 09:30
    // UTC.
    offset_minutes = sign * (oh * 60 + om);
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  const chr::year_month_day date{chr::year{year}, chr::month{static_cast<unsigned>(month)},
                                 chr::day{static_cast<unsigned>(day)}};
  // date.ok() rejects days such as February 29 in a non-leap year. Second 60 passes and simply
  // adds sixty seconds, which lands on the next minute.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;

  // Whole seconds first, in 64 bits, so the range check below cannot overflow.
  const std::int64_t seconds = static_cast<std::int64_t>(chr::sys_days{date}.time_since_epoch().count()) * 86'400 +
                               hour * 3'600 + minute * 60 + second - static_cast<std::int64_t>(offset_minutes) * 60;
  // One below the largest second count whose nanoseconds fit in int64, so seconds * 1e9 plus a
  // fraction under one second cannot overflow in either direction.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (seconds > kMax || seconds < -kMax) return std::nullopt;
  return UtcTime{chr::nanoseconds{seconds * 1'000'000'000 + nanos}};
}

}  // namespace kavri::net

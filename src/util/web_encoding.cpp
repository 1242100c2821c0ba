/*
 * Maps WHATWG encoding labels to encodings, decodes bytes to UTF-8 and pulls the charset parameter
 * out of a Content-Type value. A static table pairs each standard name with an ICU converter name
 * and its labels, and find() matches a normalised label against it. decode() looks for a
 * byte-order mark first, then the label. It either passes the bytes to icu_decode(), which
 * converts through UTF-16 with a callback that writes U+FFFD for malformed input, or decodes here
 * the three encodings that have no converter.
 */
#include "util/web_encoding.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>

#include <array>
#include <memory>
#include <vector>

#include "util/text.h"

namespace quorlin::web_encoding {

namespace {

// One row of the label table. A null icu means decode() must handle the encoding by name before it
// reaches icu_decode(); the rows with null are ISO-8859-16, replacement and x-user-defined, and
// each has its own branch there.
struct Encoding {
  std::string_view name;    // the standard's name
  const char* icu;          // ICU converter; null: decoded here
  std::vector<std::string_view> labels;
};

// The label table of the WHATWG Encoding Standard.
const std::vector<Encoding>& encodings() {
  // Built once, on the first call, as a function-local static; every label is lower-case so find()
  // can compare it with a lowered key.
  static const std::vector<Encoding> table = {
      {"UTF-8", "UTF-8", {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}},
      {"IBM866", "ibm-866_P100-1995", {"866", "cp866", "csibm866", "ibm866"}},
      {"ISO-8859-2", "ISO-8859-2",
       {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2", "iso_8859-2:1987", "l2",
        "latin2"}},
      {"ISO-8859-3", "ISO-8859-3",
       {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3", "iso_8859-3:1988", "l3",
        "latin3"}},
      {"ISO-8859-4", "ISO-8859-4",
       {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4", "iso_8859-4:1988", "l4",
        "latin4"}},
      {"ISO-8859-5", "ISO-8859-5",
       {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595", "iso_8859-5",
        "iso_8859-5:1988"}},
      {"ISO-8859-6", "ISO-8859-6",
       {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114", "iso-8859-6",
        "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596", "iso_8859-6", "iso_8859-6:1987"}},
      {"ISO-8859-7", "ISO-8859-7",
       {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126", "iso8859-7",
        "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
      {"ISO-8859-8", "ISO-8859-8",
       {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138", "iso8859-8",
        "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual"}},
      {"ISO-8859-8-I", "ISO-8859-8", {"csiso88598i", "iso-8859-8-i", "logical"}},
      {"ISO-8859-10", "ISO-8859-10",
       {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
      {"ISO-8859-13", "ISO-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"}},
      {"ISO-8859-14", "ISO-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"}},
      {"ISO-8859-15", "ISO-8859-15",
       {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
      {"ISO-8859-16", nullptr, {"iso-8859-16"}},  // not in ICU's data: decoded here
      {"KOI8-R", "KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
      {"KOI8-U", "KOI8-U", {"koi8-ru", "koi8-u"}},
      {"macintosh", "macintosh", {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
      {"windows-874", "windows-874-2000",
       {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
      {"windows-1250", "windows-1250", {"cp1250", "windows-1250", "x-cp1250"}},
      {"windows-1251", "windows-1251", {"cp1251", "windows-1251", "x-cp1251"}},
      {"windows-1252", "windows-1252",
       {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100",
        "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii", "windows-1252",
        "x-cp1252"}},
      {"windows-1253", "windows-1253", {"cp1253", "windows-1253", "x-cp1253"}},
      {"windows-1254", "windows-1254",
       {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9",
        "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"}},
      {"windows-1255", "windows-1255", {"cp1255", "windows-1255", "x-cp1255"}},
      {"windows-1256", "windows-1256", {"cp1256", "windows-1256", "x-cp1256"}},
      {"windows-1257", "windows-1257", {"cp1257", "windows-1257", "x-cp1257"}},
      {"windows-1258", "windows-1258", {"cp1258", "windows-1258", "x-cp1258"}},
      {"x-mac-cyrillic", "x-mac-cyrillic", {"x-mac-cyrillic", "x-mac-ukrainian"}},
      // The standard decodes GBK with the gb18030 decoder.
      {"GBK", "gb18030",
       {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk", "iso-ir-58", "x-gbk"}},
      {"gb18030", "gb18030", {"gb18030"}},
      {"Big5", "ibm-1375_P100-2008", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
      {"EUC-JP", "EUC-JP", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
      {"ISO-2022-JP", "ISO_2022,locale=ja,version=0", {"csiso2022jp", "iso-2022-jp"}},
      {"Shift_JIS", "ibm-943_P15A-2003",
       {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j", "x-sjis"}},
      {"EUC-KR", "windows-949",
       {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987", "ks_c_5601-1989",
        "ksc5601", "ksc_5601", "windows-949"}},
      {"replacement", nullptr,
       {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr", "replacement"}},
      {"UTF-16BE", "UTF-16BE", {"unicodefffe", "utf-16be"}},
      {"UTF-16LE", "UTF-16LE",
       {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
      {"x-user-defined", nullptr, {"x-user-defined"}},
  };
  return table;
}

// Only space, tab, LF, FF and CR count; vertical tab is not trimmed.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = text::ascii_lower(c);
  return out;
}

// Scans every label of every row and returns the first row whose label equals the trimmed, lowered
// input, so "  Latin1\n" becomes "latin1" and yields windows-1252; an empty or unknown label gives
// null.
const Encoding* find(std::string_view label) {
  std::string key = lower(trim_ascii(label));
  for (const auto& e : encodings()) {
    for (auto l : e.labels) {
      if (l == key) return &e;
    }
  }
  return nullptr;
}

// Malformed input becomes U+FFFD, whatever the converter's own substitute.
void to_unicode_replacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t, UConverterCallbackReason reason,
                            UErrorCode* err) {
  // Reasons after UCNV_IRREGULAR are reset, close and clone notices with no bad input to replace,
  // so the callback returns with err untouched.
  if (reason > UCNV_IRREGULAR) return;
  static const UChar kReplacement[] = {0xFFFD};
  *err = U_ZERO_ERROR;
  // Clearing err just above lets the conversion go on past the bad bytes after this single
  // replacement unit is written.
  ucnv_cbToUWriteUChars(args, kReplacement, 1, 0, err);
}

std::string icu_decode(std::string_view bytes, const char* converter) {
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> conv(ucnv_open(converter, &err), &ucnv_close);
  // A converter that cannot be opened gives one U+FFFD for non-empty input and empty text for
  // empty input, the same as the replacement encoding.
  if (U_FAILURE(err) || !conv) return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
  ucnv_setToUCallBack(conv.get(), to_unicode_replacement, nullptr, nullptr, nullptr, &err);
  // Sized at two UTF-16 units per input byte plus 16; the resize below trims it to the units
  // ucnv_toUnicode actually wrote.
  std::u16string units(bytes.size() * 2 + 16, u'\0');
  UChar* target = reinterpret_cast<UChar*>(units.data());
  UChar* target_end = target + units.size();
  const char* source = bytes.data();
  const char* source_end = bytes.data() + bytes.size();
  err = U_ZERO_ERROR;
  // flush is true, so this single call treats bytes as the complete input.
  ucnv_toUnicode(conv.get(), &target, target_end, &source, source_end, nullptr, true, &err);
  units.resize(static_cast<std::size_t>(target - reinterpret_cast<UChar*>(units.data())));
  // UTF-16 to UTF-8 (ICU emits only well-formed UTF-16 with the callback).
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t cp = units[i];
    // A high surrogate followed by a low one combines, so D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = U+1F600, and i skips the low unit.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      // A lone surrogate cannot be written as UTF-8, so it becomes U+FFFD.
      cp = 0xFFFD;
    }
    text::append_utf8(out, cp);
  }
  return out;
}

// ISO-8859-16: Latin-1 but for these positions of the upper half.
std::string iso_8859_16_decode(std::string_view bytes) {
  // Each listed byte replaces its Latin-1 value with the paired UTF-16 unit; every pair lies in
  // 0xA1..0xFE, so lower bytes keep their own value.
  static const std::pair<unsigned char, char16_t> kDiffs[] = {
      {0xA1, 0x0104}, {0xA2, 0x0105}, {0xA3, 0x0141}, {0xA4, 0x20AC}, {0xA5, 0x201E}, {0xA6, 0x0160},
      {0xA8, 0x0161}, {0xAA, 0x0218}, {0xAC, 0x0179}, {0xAE, 0x017A}, {0xAF, 0x017B}, {0xB2, 0x010C},
      {0xB3, 0x0142}, {0xB4, 0x017D}, {0xB5, 0x201D}, {0xB8, 0x017E}, {0xB9, 0x010D}, {0xBA, 0x0219},
      {0xBC, 0x0152}, {0xBD, 0x0153}, {0xBE, 0x0178}, {0xBF, 0x017C}, {0xC3, 0x0102}, {0xC5, 0x0106},
      {0xD0, 0x0110}, {0xD1, 0x0143}, {0xD5, 0x0150}, {0xD7, 0x015A}, {0xD8, 0x0170}, {0xDD, 0x0118},
      {0xDE, 0x021A}, {0xE3, 0x0103}, {0xE5, 0x0107}, {0xF0, 0x0111}, {0xF1, 0x0144}, {0xF5, 0x0151},
      {0xF7, 0x015B}, {0xF8, 0x0171}, {0xFD, 0x0119}, {0xFE, 0x021B},
  };
  std::string out;
  for (unsigned char c : bytes) {
    char32_t cp = c;
    for (const auto& [byte, unit] : kDiffs) {
      if (byte == c) cp = unit;
    }
    text::append_utf8(out, cp);
  }
  return out;
}

}  // namespace

// Returns the table's standard name, not the label, so "utf8" gives "UTF-8" and "ascii" gives
// "windows-1252".
std::string_view encoding_for_label(std::string_view label) {
  const Encoding* e = find(label);
  return e ? e->name : std::string_view();
}

std::optional<std::string> content_type_charset(std::string_view value) {
  for (unsigned char c : value) {
    // A control byte other than tab, DEL, or any byte 0x80 or above rejects the whole value before
    // any parsing.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  auto is_token = [](char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  };
  auto is_ws = [](char c) { return c == ' ' || c == '\t'; };
  std::string_view s = value;
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  // type "/" subtype
  std::size_t i = 0;
  while (i < s.size() && is_token(s[i])) ++i;
  // The type needs at least one token character followed directly by '/'; in "text /html" the
  // space stops the token, so the value fails here.
  if (i == 0 || i >= s.size() || s[i] != '/') return std::nullopt;
  std::size_t sub = ++i;
  while (i < s.size() && is_token(s[i])) ++i;
  // An empty subtype, as in "text/", rejects the value.
  if (i == sub) return std::nullopt;
  std::size_t end = i;
  while (end < s.size() && is_ws(s[end])) ++end;
  // After the subtype and optional white space only ';' or the end may follow, so "text/html x"
  // gives nullopt.
  if (end < s.size() && s[end] != ';') return std::nullopt;
  i = end;
  std::optional<std::string> charset;
  // Parameters: ";" name "=" (token | quoted-string); malformed ones are skipped.
  while (i < s.size()) {
    // Each pass starts on a ';': the first from the check above, later ones where the value scans
    // stop.
    ++i;  // ';'
    while (i < s.size() && is_ws(s[i])) ++i;
    std::size_t name_begin = i;
    while (i < s.size() && s[i] != ';' && s[i] != '=') ++i;
    // The name runs to the first ';' or '=' and is lowered but not trimmed, so in "charset =x" it
    // keeps a trailing space and fails the token check below.
    std::string name = lower(s.substr(name_begin, i - name_begin));
    // A final name with no '=' ends parsing; a name followed by ';' is skipped, and the next pass
    // steps over that ';'.
    if (i >= s.size()) break;
    if (s[i] == ';') continue;
    ++i;  // '='
    std::string val;
    // In a quoted value a backslash takes the next character literally; the loop stops before the
    // closing quote, and the scan after it drops everything up to the next ';'.
    if (i < s.size() && s[i] == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        val.push_back(s[i++]);
      }
      while (i < s.size() && s[i] != ';') ++i;
    } else {
      std::size_t vb = i;
      while (i < s.size() && s[i] != ';') ++i;
      std::string_view raw = s.substr(vb, i - vb);
      while (!raw.empty() && is_ws(raw.back())) raw.remove_suffix(1);
      val = std::string(raw);
      // An empty unquoted value is skipped, while an empty quoted one ("") is kept.
      if (val.empty()) continue;
    }
    bool name_ok = !name.empty();
    for (char c : name) name_ok = name_ok && is_token(c);
    // Only the first well-formed charset counts: "text/html; charset=utf-8; charset=latin1" gives
    // "utf-8", with its case kept.
    if (name_ok && name == "charset" && !charset) charset = val;
  }
  return charset;
}

std::string decode(std::string_view bytes, std::string_view label) {
  // A byte-order mark overrides any label and is stripped before decoding.
  if (bytes.starts_with("\xEF\xBB\xBF")) return icu_decode(bytes.substr(3), "UTF-8");
  if (bytes.starts_with("\xFF\xFE")) return icu_decode(bytes.substr(2), "UTF-16LE");
  if (bytes.starts_with("\xFE\xFF")) return icu_decode(bytes.substr(2), "UTF-16BE");
  const Encoding* e = find(label);
  // An unknown or empty label falls back to UTF-8.
  if (!e) return icu_decode(bytes, "UTF-8");
  // The replacement encoding turns any non-empty input into one U+FFFD.
  if (e->name == "replacement") return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
  if (e->name == "ISO-8859-16") return iso_8859_16_decode(bytes);
  if (e->name == "x-user-defined") {
    std::string out;
    // ASCII passes through and 0x80..0xFF map to U+F780..U+F7FF, so 0x80 gives U+F780 and 0xFF
    // gives U+F7FF.
    for (unsigned char c : bytes) text::append_utf8(out, c < 0x80 ? char32_t(c) : char32_t(0xF780 + c - 0x80));
    return out;
  }
  // Every row left here has a converter name, since the three rows with null returned above.
  return icu_decode(bytes, e->icu);
}

}  // namespace quorlin::web_encoding

// The tool's printing: items on a line separated by one blank, and the default text form of
// text maps.
#include <string>

#include "cryp/cmd/cmd.h"
#include "pub/stdout.h"

namespace tavmira::cryp::cmd {

void Out(std::string_view text) { pub::StdoutNow(text); }

void Println(std::initializer_list<std::string_view> items) {
  std::string line;
  bool first = true;
  for (auto item : items) {
    if (!first) line += ' ';
    first = false;
    line += item;
  }
  line += '\n';
  Out(line);
}

std::string FormatMap(const std::map<std::string, std::string>& m) {
  std::string s = "map[";
  bool first = true;
  // std::map iterates in key order, so equal maps give equal text: b=2,a=1 becomes map[a:1 b:2].
  for (const auto& [k, v] : m) {
    if (!first) s += ' ';
    first = false;
    s += k + ":" + v;
  }
  return s + "]";
}

// Splits at commas, then each item at its first '='; the value stops at the next '=', so "a=b=c"
// stores a as b. Items without '=' are printed but not stored, and a repeated key keeps its last
// value. The text "type=weixin,id=123456," ends in an empty item, which prints a blank line and
// adds nothing.
InfoMap ParseMessage(std::string_view text) {
  InfoMap info;
  size_t i = 0;
  for (;;) {
    size_t j = text.find(',', i);
    std::string_view item = text.substr(i, j == std::string_view::npos ? j : j - i);
    Println({item});
    size_t eq = item.find('=');
    if (eq != std::string_view::npos) {
      std::string_view k = item.substr(0, eq);
      std::string_view rest = item.substr(eq + 1);
      std::string_view v = rest.substr(0, rest.find('='));
      Println({k, v});
      info[std::string(k)] = std::string(v);
    }
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return info;
}

CertPtr CertPool::GetCert(const std::string& id) const {
  auto it = pool.find(id);
  return it == pool.end() ? nullptr : it->second;
}

}  // namespace tavmira::cryp::cmd

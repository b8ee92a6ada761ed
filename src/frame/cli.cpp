// The root command and the parser's help and error texts.
#include "frame/cli.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>
#include <mutex>

#include "frame/ops/vars.h"

namespace tavmira::frame {

namespace {

std::vector<std::function<void(CLI::App&)>>& Trees() {
  static auto* v = new std::vector<std::function<void(CLI::App&)>>;
  return *v;
}

// A tree whose package has not added its commands yet still shows in the help.
void EnsureTree(CLI::App& root, const std::string& name, const std::string& text) {
  for (auto* sub : root.get_subcommands({}))
    if (sub->get_name() == name) return;
  auto* sub = root.add_subcommand(name, text);
  sub->callback([sub] {
    if (sub->get_subcommands().empty()) Print(sub->help());
  });
}

// Shows the long names registered with "_" for a blank as they are typed.
class BlankNameFormatter : public CLI::Formatter {
 public:
  std::string make_option_name(const CLI::Option* opt, bool positional) const override {
    std::string name = CLI::Formatter::make_option_name(opt, positional);
    if (positional) return name;
    for (size_t i = name.find("--"); i != std::string::npos; i = name.find("--", i + 2))
      for (size_t j = i + 2; j < name.size() && name[j] != ','; j++)
        if (name[j] == '_') name[j] = ' ';
    return name;
  }
};

void BuildRoot(CLI::App& root, std::vector<std::string>& topic, CLI::App*& help) {
  root.formatter(std::make_shared<BlankNameFormatter>());
  for (auto& add : Trees()) add(root);
  EnsureTree(root, "deploy", "deploy applications to a running node");
  EnsureTree(root, "tssl", "keys, certificates and tokens");
  help = root.add_subcommand("help", "Help about any command");
  help->add_option("command", topic, "the command to show the help of");
}

constexpr const char* kRootText = "Tavmira is a toolkit for Tavmira OS. \nVersion : ";

// A command's help with the flags its parent commands take for it too ("deploy uploadapp"
// reads "-i" of "deploy"), which the parser's own help leaves out.
std::string HelpWithInherited(CLI::App* cmd) {
  std::string out = cmd->help();
  BlankNameFormatter names;
  for (CLI::App* up = cmd->get_parent(); up && up->get_parent(); up = up->get_parent()) {
    std::string lines;
    for (const CLI::Option* o : up->get_options()) {
      if (o == up->get_help_ptr()) continue;
      lines += fmt::format("  {:<28}{}\n", names.make_option_name(o, false), o->get_description());
    }
    if (!lines.empty())
      out += "\nFlags of " + up->get_name() + ", taken here too:\n" + lines + "\n";
  }
  return out;
}

// The deepest command the parser took.
CLI::App* LastParsed(CLI::App& root) {
  CLI::App* at = &root;
  for (;;) {
    auto subs = at->get_subcommands();
    if (subs.empty()) return at;
    at = subs.back();
  }
}

// The help of a command named by words, from a tree that parsed nothing (a parsed tree shows
// the help of its last parsed command).
void PrintHelpOf(const std::vector<std::string>& words) {
  CLI::App root(kRootText + std::string(kVersion), "Tavmira");
  std::vector<std::string> topic;
  CLI::App* help = nullptr;
  BuildRoot(root, topic, help);
  CLI::App* target = &root;
  for (const auto& word : words) {
    CLI::App* next = nullptr;
    for (auto* sub : target->get_subcommands({}))
      if (sub->get_name() == word) next = sub;
    if (!next) break;
    target = next;
  }
  Print(HelpWithInherited(target));
}

// The parser takes no blank in a long name: the tools register such names with "_" in its
// place, and "--Validity Period=2" (one argument) is read as "--Validity_Period=2".
std::string RewriteBlankName(const std::string& arg) {
  if (!arg.starts_with("--")) return arg;
  size_t eq = arg.find('=');
  std::string name = arg.substr(0, eq);
  if (name.find(' ') == std::string::npos) return arg;
  std::replace(name.begin(), name.end(), ' ', '_');
  return eq == std::string::npos ? name : name + arg.substr(eq);
}

}  // namespace

void AddCommandTree(std::function<void(CLI::App& root)> add) { Trees().push_back(std::move(add)); }

Result<bool> ProcessCommand(const std::vector<std::string>& args) {
  CLI::App root(kRootText + std::string(kVersion), "Tavmira");
  std::vector<std::string> topic;
  CLI::App* help = nullptr;
  BuildRoot(root, topic, help);

  // The parser would read a command word after "help" as that command and run it.
  if (!args.empty() && args[0] == "help") {
    PrintHelpOf(std::vector<std::string>(args.begin() + 1, args.end()));
    return false;
  }
  std::vector<std::string> rev;
  for (auto it = args.rbegin(); it != args.rend(); ++it) rev.push_back(RewriteBlankName(*it));
  try {
    root.parse(rev);
  } catch (const CLI::CallForHelp&) {
    // The help of a tool command ends the program; only the root's starts the server.
    Print(HelpWithInherited(LastParsed(root)));
    return root.get_subcommands().empty();
  } catch (const CLI::CallForAllHelp&) {
    Print(root.help("", CLI::AppFormatMode::All));
    return true;
  } catch (const CLI::ParseError& e) {
    Println("Error: " + std::string(e.what()));
    Println("Run 'Tavmira --help' for usage.");
    return pub::FailText(e.what());
  }
  if (help->parsed()) {
    PrintHelpOf(topic);
    return false;
  }
  if (root.get_subcommands().empty()) {
    Print(root.help());
    return true;
  }
  return false;
}

}  // namespace tavmira::frame

// The subcommands of a tool tree ("tssl", "deploy"): one table of words, help texts and
// runs, added the same way under each tree. Include only where CLI11 is included.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tavmira::cryp::cmd {

// One command: its word, help texts, an example line and what it runs with the tree's flags.
template <class Flags>
struct Command {
  const char* word;
  const char* shortText;
  const char* longText;
  const char* example;
  void (*run)(Flags&);
};

// Adds each command under parent: a footer with its example, the words after it gathered
// into f->positional (hidden from the help), options it does not know passed up to the tree,
// and its run; options(word, sub) adds the command's own options.
template <class Flags>
void AddCommands(CLI::App& parent, const std::shared_ptr<Flags>& f,
                 std::span<const Command<Flags>> commands,
                 const std::function<void(std::string_view, CLI::App*)>& options) {
  for (const auto& c : commands) {
    auto* sub = parent.add_subcommand(c.word, c.shortText);
    sub->footer(std::string(c.longText) + "\n\nExamples:\n  " + c.example);
    sub->fallthrough();
    sub->add_option("args", f->positional)->group("");
    auto run = c.run;
    sub->callback([f, run] { run(*f); });
    options(c.word, sub);
  }
}

}  // namespace tavmira::cryp::cmd

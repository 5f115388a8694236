#pragma once
// The small command line: help, version, and the confirmed system commands.

#include "platform/report.hpp"

#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace tarvion::app {

/// The help texts, each ending with its own line break.
extern const std::string_view kMainHelp;
extern const std::string_view kSystemHelp;
extern const std::string_view kInstallHelp;
extern const std::string_view kUninstallHelp;

struct HelpRequested {
  std::string_view text;  // the subcommand's help text, to be printed
};
struct Confirmed {};
using ConfirmedParse = std::variant<HelpRequested, Confirmed>;

/// Examines the arguments after `system install` / `system uninstall`: a help word wins
/// whatever follows it, `--yes` (once or more) confirms, anything else before a help word
/// is refused, and no argument at all fails with `missing_confirmation`.
Result<ConfirmedParse> parse_confirmed_subcommand(std::span<const std::string> args, std::string_view help_text,
                                                  std::string_view missing_confirmation, std::string_view command_name);

/// Asks `id -u` (looked up on PATH) whether the process runs as root.
Result<bool> current_user_is_root();

/// The confirmed `system uninstall`: as root it removes the DNS routing and the
/// certificate trust; otherwise it re-runs itself as root through pkexec.
Status uninstall();

/// Runs the command selected by `args` (not empty: no argument starts the daemon),
/// printing its output. Every argument is compared whole and case-sensitively.
Status run_command(std::span<const std::string> args);

}  // namespace tarvion::app

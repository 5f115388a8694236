/*
 * Turns command-line arguments into one command, printing help and results to stdout and returning
 * failures to the caller as a Status. run_command matches the first word and, for the system
 * subcommands, passes the remaining arguments through run_confirmed, which starts install or
 * uninstall only once `--yes` has been accepted. Install has to be started as root, while an
 * uninstall started by an ordinary user runs the same executable again through pkexec. That second
 * process enters with the same `system uninstall --yes` words and takes the root branch.
 */
#include "app/cli.hpp"

#include "certs/certs.hpp"
#include "config/config.hpp"
#include "config/constants.hpp"
#include "desktop/app_setup.hpp"
#include "dns/dns.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>

namespace tarvion::app {

// print adds its own newline after the one that ends this text, so the help is followed by a blank
// line.
const std::string_view kMainHelp =
    "Tarvion\n"
    "\n"
    "Usage:\n"
    "  tarvion\n"
    "  tarvion system <install|uninstall> --yes\n"
    "  tarvion --help\n"
    "  tarvion --version\n"
    "\n"
    "Commands:\n"
    "  system            Manage Tarvion DNS, certificates, and CLI integration\n"
    "\n"
    "Options:\n"
    "  -h, --help  Print help\n"
    "  -V, --version  Print version\n";

const std::string_view kSystemHelp =
    "Manage Tarvion system integration\n"
    "\n"
    "Usage:\n"
    "  tarvion system install --yes\n"
    "  tarvion system uninstall --yes\n"
    "  tarvion system --help\n"
    "\n"
    "Subcommands:\n"
    "  install     Install Tarvion certificate trust, DNS resolvers, and CLI link.\n"
    "  uninstall   Remove DNS resolvers, Tarvion certificate trust, and generated certificate files.\n";

const std::string_view kInstallHelp =
    "Install Tarvion system integration\n"
    "\n"
    "Usage:\n"
    "  tarvion system install --yes\n"
    "\n"
    "Does:\n"
    "  prepares Tarvion certificate files if missing\n"
    "  installs Tarvion certificate trust when command can do so\n"
    "  installs DNS resolvers for .eth and .wei\n"
    "  links /usr/local/bin/tarvion\n"
    "\n"
    "Options:\n"
    "  --yes       Confirm certificate, DNS, and CLI installation\n"
    "  -h, --help  Print help\n";

const std::string_view kUninstallHelp =
    "Uninstall Tarvion system integration\n"
    "\n"
    "Usage:\n"
    "  tarvion system uninstall --yes\n"
    "\n"
    "Does:\n"
    "  removes DNS resolvers\n"
    "  removes Tarvion certificate trust\n"
    "  deletes generated certificate files\n"
    "\n"
    "Options:\n"
    "  --yes       Confirm uninstall (may require sudo)\n"
    "  -h, --help  Print help\n";

namespace {

constexpr std::string_view kCliLog = "tarvion";

// The bare word counts too, so `tarvion help` and `tarvion system install help` work like their
// `--help` forms.
bool is_help_word(std::string_view arg) { return arg == "--help" || arg == "-h" || arg == "help"; }

// Arguments are shown in messages as text; bytes that are not UTF-8 become U+FFFD.
std::string shown(std::string_view arg) { return text::to_utf8_lossy(arg); }

void print(std::string_view text) {
  // The text is passed as an argument, not as the format string, so braces in it are printed as
  // they stand.
  fmt::print(stdout, "{}\n", text);
  // Without the flush, output to a pipe or file could stay in the buffer after the command has
  // finished.
  std::fflush(stdout);
}

Report root_required(std::string_view command_name) {
  return Report(fmt::format("{} requires root privileges. Run it with sudo.", command_name));
}

Status install() {
  // Checked before anything is installed, so a run without root changes nothing. Unlike uninstall,
  // this path never asks for elevation itself.
  TRY(bool root, current_user_is_root());
  if (!root) return fail(root_required("system install"));
  TRY_VOID(desktop::install_system_for_current_exe());
  print("Tarvion system integration installed.");
  return {};
}

// The root side of uninstall, also what the pkexec re-run executes.
Status remove_system_integration(const std::filesystem::path& data_dir) {
  TRY(bool root, current_user_is_root());
  if (!root) return fail(root_required("system uninstall"));
  // An error here returns before the certificates are touched, so they stay in place when the DNS
  // step fails.
  TRY_VOID(dns::uninstall_dns_setup_noninteractive());
  TRY_VOID(certs::uninstall_certs(data_dir));
  log::info(kCliLog, "Uninstall complete");
  return {};
}

Status uninstall_through_pkexec() {
  TRY(std::filesystem::path data_dir, config::data_dir());
  auto exe = process::current_exe();
  if (!exe) return fail(std::move(exe).error().context("Failed to resolve current executable"));

  process::Command command;
  command.program = "pkexec";
  // pkexec gives its program a minimal environment with root's home, so the data directory found
  // for the invoking user is passed explicitly. The whole command reads `pkexec /usr/bin/env
  // NAME=dir exe system uninstall --yes`, where env sets the variable and then starts the
  // executable.
  command.args = {"/usr/bin/env", fmt::format("{}={}", kDataDirVariable, text::to_utf8_lossy(data_dir.native())),
                  *exe,           "system",
                  "uninstall",    "--yes"};
  auto out = process::run(command);
  if (!out) return fail(std::move(out).error().context("Failed to prompt for administrator access"));
  if (out->status.success()) {
    log::info(kCliLog, "Uninstall complete");
    return {};
  }
  std::string err = text::to_utf8_lossy(out->stderr_text);
  std::string outs = text::to_utf8_lossy(out->stdout_text);
  // detail is a view into err or outs, so both must stay alive until the message is formatted.
  // Stderr is preferred, then stdout, then a fixed text when both are blank.
  std::string_view detail = text::trim(err);
  if (detail.empty()) detail = text::trim(outs);
  if (detail.empty()) detail = "unknown error";
  return fail(fmt::format("Administrator approval required to uninstall Tarvion system integration: {}", detail));
}

Status run_confirmed(std::span<const std::string> rest, std::string_view help_text,
                     std::string_view missing_confirmation, std::string_view command_name, Status (*command)()) {
  TRY(ConfirmedParse parsed, parse_confirmed_subcommand(rest, help_text, missing_confirmation, command_name));
  if (const auto* help = std::get_if<HelpRequested>(&parsed)) {
    print(help->text);
    return {};
  }
  // Reached only after confirmation; a help request or a parse error has already returned.
  return command();
}

}  // namespace

Result<ConfirmedParse> parse_confirmed_subcommand(std::span<const std::string> args, std::string_view help_text,
                                                  std::string_view missing_confirmation,
                                                  std::string_view command_name) {
  if (args.empty()) return fail(std::string(missing_confirmation));
  // The first word other than `--yes` decides: `--yes --help` gives help, while `--force --help`
  // fails on `--force`. Repeating `--yes` is harmless.
  for (const std::string& arg : args) {
    if (is_help_word(arg)) return HelpRequested{help_text};
    if (arg == "--yes") continue;
    return fail(fmt::format("Unknown option for {}: `{}`\nRun `tarvion {} --help` for usage.", command_name, shown(arg),
                            command_name));
  }
  return Confirmed{};
}

Result<bool> current_user_is_root() { return certs::current_user_is_root(); }

Status uninstall() {
  log::info(kCliLog, "Uninstalling DNS resolvers and certificates");
  // Resolved without creating it: as root the directory belongs to the invoking user and
  // must not be made (root-owned) by the removal.
  TRY(std::filesystem::path data_dir, config::resolve_data_dir());
  // The browsers' trust lives in the invoking user's own NSS database: removed as that
  // user, before any administrator step.
  TRY_VOID(certs::remove_root_browser_db());
  TRY(bool root, current_user_is_root());
  // The process started through pkexec also arrives here, and being root it does the removal
  // instead of starting pkexec again.
  if (root) return remove_system_integration(data_dir);
  return uninstall_through_pkexec();
}

Status run_command(std::span<const std::string> args) {
  // The caller must pass at least one argument, since front() on an empty span is undefined.
  const std::string& first = args.front();
  if (is_help_word(first)) {
    if (args.size() > 1)
      return fail(
          fmt::format("Unexpected argument after help flag: `{}`\nRun `tarvion --help` for usage.", shown(args[1])));
    print(kMainHelp);
    return {};
  }
  if (first == "--version" || first == "-V") {
    if (args.size() > 1)
      return fail(
          fmt::format("Unexpected argument after version flag: `{}`\nRun `tarvion --help` for usage.", shown(args[1])));
    print(fmt::format("tarvion {}", kVersion));
    return {};
  }
  if (first == "system") {
    if (args.size() == 1) return fail("System command requires subcommand.\nRun `tarvion system --help` for usage.");
    const std::string& sub = args[1];
    if (is_help_word(sub)) {
      print(kSystemHelp);
      return {};
    }
    // The size check above guarantees two words, so subspan(2) is valid. For `system install` it
    // is empty, which yields the missing confirmation error; for `system install --yes` it holds
    // just `--yes`.
    if (sub == "install")
      return run_confirmed(args.subspan(2), kInstallHelp, "System install requires --yes", "system install", install);
    if (sub == "uninstall")
      return run_confirmed(args.subspan(2), kUninstallHelp, "System uninstall requires --yes", "system uninstall",
                           uninstall);
    return fail(fmt::format("Unknown system subcommand: `{}`\nRun `tarvion system --help` for usage.", shown(sub)));
  }
  return fail(fmt::format("Unknown command or option: `{}`\nRun `tarvion --help` for usage.", shown(first)));
}

}  // namespace tarvion::app

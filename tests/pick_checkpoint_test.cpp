// scripts/pick-checkpoint against stand-in providers on loopback: it writes a root into
// the source only when at least three providers agree and none names another.

#include "platform/process.hpp"
#include "support/checkpoint_providers.hpp"
#include "support/paths.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

using namespace tarvion;

namespace {

constexpr const char* kRoot = "0x1111111111111111111111111111111111111111111111111111111111111111";
constexpr const char* kOther = "0x2222222222222222222222222222222222222222222222222222222222222222";
// Both lines, the comment and the constant, are what the script has to replace together. The root
// differs from both roots used here, so a rewrite cannot go unnoticed.
const std::string kOldLine =
    "// Picked for an earlier release.\n"
    "constexpr std::string_view kBuiltInCheckpoint = "
    "\"0x9b41a80f58c52068a00e8535b8d6704769c7577a5fd506af5e0c018687991d55\";";

struct Run {
  // False both when the script could not be started and when it exited with a failure; output
  // tells the two apart.
  bool ok = false;
  std::string output;
};

Run pick(const std::vector<std::string>& providers, const std::filesystem::path& source) {
  process::Command command;
  command.program = "python3";
  // A short delay keeps the cases with failing providers from slowing the test down.
  command.args = {test::source_dir() + "/scripts/pick-checkpoint", "--source", source.string(), "--reask-delay", "0.1"};
  for (const auto& p : providers) {
    command.args.push_back("--provider");
    command.args.push_back(p);
  }
  // Python's TLS takes its trusted roots from this variable, so the script accepts the
  // certificates of the loopback providers without any option of its own.
  command.env_set["SSL_CERT_FILE"] = test::StandInProviders::ca_file().string();
  auto out = process::run(command);
  // A launch failure becomes an ordinary failed run with the error as its output, which the checks
  // print.
  if (!out) return {false, out.error().alternate()};
  // The streams are joined because the checks ask what was said, not where.
  return {out->status.success(), out->stdout_text + out->stderr_text};
}

}  // namespace

TEST(PickCheckpoint, WritesTheRootThreeProvidersAgreeOnAndNothingElse) {
  // Shared by all cases. That works because each script sets the behaviour of all four providers,
  // leaving nothing over from the case before.
  test::StandInProviders providers;
  const std::vector<std::string> names = {"a", "b", "c", "d"};
  std::vector<std::string> urls;
  for (const auto& n : names) urls.push_back(providers.url(n));
  struct Case {
    const char* name;
    std::function<void()> script;
    // Stands for two things at once: the script must succeed and change the file, or fail and
    // leave it alone.
    bool writes;
    const char* said;
  };
  const Case cases[] = {
      {"three agree, one down",
       [&] {
         for (const auto* n : {"a", "b", "c"}) providers.answer(n, 300000, kRoot);
         providers.fail_with("d", 503);
       },
       true, "kBuiltInCheckpoint = 0x1111"},
      {"one names another root",
       [&] {
         for (const auto* n : {"a", "b", "c"}) providers.answer(n, 300000, kRoot);
         providers.answer("d", 300000, kOther);
       },
       false, "providers disagree on the finalized checkpoint of epoch 300000"},
      {"two answer",
       [&] {
         for (const auto* n : {"a", "b"}) providers.answer(n, 300000, kRoot);
         for (const auto* n : {"c", "d"}) providers.fail_with(n, 500);
       },
       false, "no trusted checkpoint: 2 of 4 providers answered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto source = dir / "client.cpp";
    // The lines around the constant show whether the script touches anything else in the source.
    test::write_text(source, "namespace x {\n" + kOldLine + "\n}\n");
    c.script();
    const auto run = pick(urls, source);
    EXPECT_EQ(run.ok, c.writes) << run.output;
    EXPECT_NE(run.output.find(c.said), std::string::npos) << run.output;
    const auto text = test::read_text(source);
    if (c.writes) {
      // The old comment has to go along with the old root. The count reads 3 of 4 because the
      // provider that is down was asked but does not agree.
      EXPECT_EQ(text, std::string("namespace x {\n// Finalized checkpoint of epoch 300000, agreed by 3 of 4 "
                                  "providers.\nconstexpr std::string_view kBuiltInCheckpoint = \"") +
                          kRoot + "\";\n}\n");
    } else {
      // On a refusal the file must be the same to the byte, old comment included.
      EXPECT_EQ(text, "namespace x {\n" + kOldLine + "\n}\n");
    }
  }
  // One plain http address spoils the run although two good providers follow it. The source does
  // not exist either, so the expected message also shows that the address is what gets reported.
  const auto plain = pick({"http://127.0.0.1:1/a", urls[0], urls[1]}, std::filesystem::path("/nonexistent"));
  EXPECT_FALSE(plain.ok);
  EXPECT_NE(plain.output.find("only https providers are asked"), std::string::npos) << plain.output;
}

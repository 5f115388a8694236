// The Kubo-wire test node itself: the reply shapes, CIDs, MFS rules, gateway forms,
// fault injection and node-program commands that later tests rely on.

#include "platform/process.hpp"
#include "support/kubo_test_node.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

namespace fs = std::filesystem;
using tarvion::test::KuboTestNode;
using tarvion::test::NodeFault;
using tarvion::test::NodeReply;

namespace {

// Both strings name the same empty directory, as CID version 1 and version 0. The gateway test
// relies on this when it expects a redirect from the second to the first.
constexpr const char* kEmptyDirCid = "bafybeiczsscdsbs7ffqz55asqdf3smv6klcw3gofszvwlyarci47bgf354";
constexpr const char* kEmptyDirCidV0 = "QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn";

// Checks the reply of a command that failed inside the node: status 500 with a JSON object. Only
// the type of "Message" is checked, so its wording may change. The ASSERT leaves this helper only,
// and the calling test goes on.
void expect_kubo_error(const NodeReply& reply, const std::string& context) {
  EXPECT_EQ(reply.status, 500) << context << ": " << reply.body;
  // With exceptions switched off, a body that is not JSON gives a discarded value, which the
  // is_object() check then reports along with the text.
  const auto body = nlohmann::json::parse(reply.body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << context << ": " << reply.body;
  EXPECT_TRUE(body["Message"].is_string()) << context;
  EXPECT_EQ(body["Code"], 0) << context;
  EXPECT_EQ(body["Type"], "error") << context;
}

// The process id keeps test programs running at the same time apart, and the first removal clears
// what an earlier run with the same id may have left. The caller removes the directory at the end.
fs::path temp_dir(const std::string& name) {
  fs::path dir = fs::temp_directory_path() / fmt::format("{}-{}", name, ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

}  // namespace

TEST(KuboNode, BlockPutOfTheMarkerGivesItsIdentityCid) {
  KuboTestNode node;
  const NodeReply reply = node.rpc("block/put?cid-codec=raw&mhtype=identity&pin=true", "tarvion-node");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // An identity hash carries the data itself, so the CID is fixed by the text. "tarvion-node" has
  // 12 bytes, which is the size reported.
  EXPECT_EQ(reply.json(), (nlohmann::json{{"Key", "bafkqaddumfzhm2lpnyww433emu"}, {"Size", 12}}));
  // The block appears among the pins because the request asked for pin=true.
  EXPECT_EQ(node.state()["pins"], nlohmann::json::array({"bafkqaddumfzhm2lpnyww433emu"}));

  const NodeReply provide = node.rpc("routing/provide?arg=bafkqaddumfzhm2lpnyww433emu");
  EXPECT_EQ(provide.status, 200) << provide.body;
  EXPECT_EQ(node.state()["provided"], nlohmann::json::array({"bafkqaddumfzhm2lpnyww433emu"}));
  // The log shows the multipart part exactly as sent.
  const auto puts = node.calls("block/put");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0]["parts"][0]["name"], "data");
  EXPECT_EQ(puts[0]["parts"][0]["data"], "tarvion-node");
}

TEST(KuboNode, ContentGetsRealCids) {
  KuboTestNode node;
  EXPECT_EQ(node.mfs_stat("/")["Hash"], kEmptyDirCid);
  node.mfs_write("/hello", "hello world");
  // Content that fits in one chunk is stored as a single raw block, with no directory-style node
  // around it.
  EXPECT_EQ(node.mfs_stat("/hello")["Hash"], "bafkreifzjut3te2nhyekklss27nh3k72ysco7y32koao5eei66wof36n5e");
  node.mfs_mkdir("/d/e");
  EXPECT_EQ(node.mfs_stat("/d/e")["Hash"], kEmptyDirCid);

  // A file above one chunk becomes a dag-pb root over raw leaves.
  const std::string big(300000, 'x');
  // With chunks of 262144 bytes, 300000 bytes split into 262144 and 37856. That is the 2 in
  // "Blocks", which leaves the root out, while "CumulativeSize" includes it and so exceeds the
  // file size.
  node.mfs_write("/big", big);
  const auto stat = node.mfs_stat("/big");
  EXPECT_EQ(stat["Size"], big.size());
  EXPECT_EQ(stat["Blocks"], 2);
  EXPECT_GT(stat["CumulativeSize"].get<std::uint64_t>(), big.size());
  // rfind with position 0 is a prefix test. "bafybei" begins a version 1 dag-pb CID with a SHA-256
  // hash, while raw blocks such as the one for /hello begin with "bafkrei".
  EXPECT_EQ(stat["Hash"].get<std::string>().rfind("bafybei", 0), 0u);
  EXPECT_EQ(node.mfs_read("/big"), big);

  // The same tree added outside the MFS has the same CID as its MFS copy.
  const std::string dir = node.add_directory({{"index.html", "<p>x</p>"}, {"a/b.txt", "b"}});
  node.mfs_cp("/ipfs/" + dir, "/copy");
  EXPECT_EQ(node.mfs_stat("/copy")["Hash"], dir);
  EXPECT_EQ(node.mfs_read("/copy/a/b.txt"), "b");
}

TEST(KuboNode, MfsRepliesHaveKubosShapes) {
  KuboTestNode node;
  node.mfs_mkdir("/empty");
  // An empty directory is listed as null and not as an empty array, so a client has to accept
  // both.
  EXPECT_EQ(node.rpc("files/ls?arg=%2Fempty").json(), (nlohmann::json{{"Entries", nullptr}}));

  // Written in reverse order, so the listing below also shows that entries are sorted by name.
  node.mfs_write("/dir/b", "bb");
  node.mfs_write("/dir/a", "a");
  const auto listing = node.rpc("files/ls?arg=%2Fdir").json();
  // The short listing leaves type, size and hash at zero or empty, although the file holds one
  // byte. Only long=true fills in real values.
  EXPECT_EQ(listing["Entries"][0], (nlohmann::json{{"Name", "a"}, {"Type", 0}, {"Size", 0}, {"Hash", ""}}));
  EXPECT_EQ(listing["Entries"][1]["Name"], "b");
  const auto long_listing = node.rpc("files/ls?arg=%2Fdir&long=true").json();
  EXPECT_EQ(long_listing["Entries"][1]["Size"], 2);

  const auto local = node.rpc("files/stat?arg=%2Fdir&with-local=true").json();
  EXPECT_TRUE(local["Local"].is_boolean());
  EXPECT_EQ(local["Local"], true);
  EXPECT_TRUE(local["SizeLocal"].is_number_unsigned());
  // The node holds every block of this tree, so the local size equals the full size. The "Local"
  // field is absent unless it is asked for.
  EXPECT_EQ(local["SizeLocal"], local["CumulativeSize"]);
  EXPECT_EQ(local["Type"], "directory");
  EXPECT_FALSE(node.rpc("files/stat?arg=%2Fdir").json().contains("Local"));

  // Writes: create/truncate/parents decide; a shorter write without truncate overwrites in place.
  expect_kubo_error(node.rpc("files/write?arg=%2Fnew", "x"), "write without create");
  expect_kubo_error(node.rpc("files/write?arg=%2Fno%2Fparent&create=true", "x"), "write without parents");
  // The file holds "bb", so writing "X" at the start leaves "Xb". With truncate=true the old
  // content goes first, and "Y" is all that remains.
  ASSERT_EQ(node.rpc("files/write?arg=%2Fdir%2Fb", "X").status, 200);
  EXPECT_EQ(node.mfs_read("/dir/b"), "Xb");
  ASSERT_EQ(node.rpc("files/write?arg=%2Fdir%2Fb&truncate=true", "Y").status, 200);
  EXPECT_EQ(node.mfs_read("/dir/b"), "Y");
  // A missing argument is a client error: 400 with Code 1.
  const NodeReply no_part = node.rpc("files/write?arg=%2Fdir%2Fb&create=true");
  EXPECT_EQ(no_part.status, 400);
  EXPECT_EQ(no_part.json()["Code"], 1);

  expect_kubo_error(node.rpc("files/cp?arg=%2Fdir%2Fa&arg=%2Fdir%2Fb"), "cp onto an existing name");
  expect_kubo_error(node.rpc("files/cp?arg=%2Fipfs%2Fbafkreiabcd&arg=%2Fx"), "cp of an unknown CID");
  expect_kubo_error(node.rpc("files/rm?arg=%2Fdir"), "rm of a directory without recursive");
  expect_kubo_error(node.rpc("files/rm?arg=%2Fmissing"), "rm of a missing path");
  // The same missing path failed just before; force=true turns that into a success, so a clean-up
  // can be repeated.
  EXPECT_EQ(node.rpc("files/rm?arg=%2Fmissing&recursive=true&force=true").status, 200);
  EXPECT_EQ(node.rpc("files/rm?arg=%2Fdir&recursive=true&force=true").status, 200);
  expect_kubo_error(node.rpc("files/stat?arg=%2Fdir"), "stat after removal");
  // A missing file reads as no value, which keeps it apart from an existing empty file.
  EXPECT_EQ(node.mfs_read("/dir/a"), std::nullopt);
  // Only the first directory is left, so the failed writes to /new and /no/parent and the failed
  // copy to /x left nothing behind.
  EXPECT_EQ(node.mfs_ls("/"), std::vector<std::string>{"empty"});

  // Every command wants POST.
  const NodeReply get = tarvion::test::http_request(node.base_url() + "/api/v0/version", "GET");
  EXPECT_EQ(get.status, 405);
  // rpc() sends POST, so the command just refused as GET is answered here.
  EXPECT_EQ(node.rpc("version").json()["Version"], "0.41.0");
  // An unknown command gets 404, unlike a known command that fails, which gets 500.
  EXPECT_EQ(node.rpc("no/such/command").status, 404);
}

TEST(KuboNode, ConfigAndIpns) {
  KuboTestNode node;
  EXPECT_EQ(node.rpc("config?arg=Addresses.Gateway").json()["Value"],
            fmt::format("/ip4/127.0.0.1/tcp/{}", node.gateway_port()));
  // One argument reads a key and a second one stores a value, which the next read returns. The
  // slashes are written as %2F because they are part of a query value.
  ASSERT_EQ(node.rpc("config?arg=Addresses.Gateway&arg=%2Fip4%2F127.0.0.1%2Ftcp%2F8081").status, 200);
  EXPECT_EQ(node.rpc("config?arg=Addresses.Gateway").json()["Value"], "/ip4/127.0.0.1/tcp/8081");
  expect_kubo_error(node.rpc("config?arg=No.Such.Key"), "missing config key");

  const std::string cid = node.add_file("site");
  node.set_ipns("k51name", "/ipfs/" + cid + "/sub");
  // Resolving replaces the name and keeps the path stored behind it, here "/sub".
  EXPECT_EQ(node.rpc("name/resolve?arg=%2Fipns%2Fk51name&recursive=true").json()["Path"], "/ipfs/" + cid + "/sub");
  expect_kubo_error(node.rpc("name/resolve?arg=%2Fipns%2Fother&recursive=true"), "unknown IPNS name");
  // The argument is a path, but the reply lists the bare CID.
  EXPECT_EQ(node.rpc("pin/add?arg=%2Fipfs%2F" + cid).json()["Pins"], nlohmann::json::array({cid}));
}

TEST(KuboNode, GatewayServesPathAndSubdomainForms) {
  KuboTestNode node;
  const std::string root =
      node.add_directory({{"index.html", "<h1>home</h1>"}, {"docs/guide.txt", "guide"}, {"docs/x.css", "a{}"}});
  const std::string port = std::to_string(node.gateway_port());
  // Used as the host of a request, with the directory's CID as the first label, so paths in those
  // requests are relative to that directory.
  const std::string sub = root + ".ipfs.localhost:" + port;

  // The last field is the body for status 200 and the redirect target for 301. An empty string on
  // a 200 row means that the body is not compared, and it is not used for 400 and 404. A directory
  // asked for without its final slash is redirected, and the query stays behind the added slash:
  // "/docs?q=1" becomes "/docs/?q=1".
  struct Case {
    std::string path;
    std::optional<std::string> host;
    long status;
    std::string body_or_location;
  } cases[] = {
      {"/ipfs/" + root + "/", {}, 200, "<h1>home</h1>"},
      {"/ipfs/" + root, {}, 301, "/ipfs/" + root + "/"},
      {"/ipfs/" + root + "/docs/guide.txt", {}, 200, "guide"},
      {"/", sub, 200, "<h1>home</h1>"},
      {"/docs", sub, 301, "/docs/"},
      {"/docs?q=1", sub, 301, "/docs/?q=1"},
      {"/docs/guide.txt", sub, 200, "guide"},
      {"/docs/missing", sub, 404, ""},
      // "localhost" is the subdomain gateway host: path requests move to the subdomain.
      {"/ipfs/" + root + "/docs/guide.txt", "localhost:" + port, 301, "http://" + sub + "/docs/guide.txt"},
      {"/ipfs/" + std::string(kEmptyDirCidV0) + "/", "localhost:" + port, 301,
       "http://" + std::string(kEmptyDirCid) + ".ipfs.localhost:" + port + "/"},
      {"/ipfs/" + std::string(kEmptyDirCidV0) + "/", {}, 200, ""},
      {"/", "notacid.ipfs.localhost:" + port, 400, ""},
  };
  for (const auto& c : cases) {
    const NodeReply reply = node.gateway_get(c.path, c.host);
    const std::string what = c.path + " on " + c.host.value_or("127.0.0.1");
    EXPECT_EQ(reply.status, c.status) << what << ": " << reply.body;
    if (c.status == 200 && !c.body_or_location.empty()) {
      EXPECT_EQ(reply.body, c.body_or_location) << what;
    }
    if (c.status == 301) {
      // curl resolves a relative Location against the URL asked for.
      const std::string expected =
          c.body_or_location.rfind("http", 0) == 0 ? c.body_or_location : node.gateway_url() + c.body_or_location;
      // The request URL is the gateway's own address even when another host is given, so "/docs/"
      // is expected as gateway_url() + "/docs/" and not under the subdomain. Targets that begin
      // with "http" are compared as they are.
      EXPECT_EQ(reply.location, expected) << what;
    }
  }
  EXPECT_EQ(node.gateway_get("/docs/x.css", sub).content_type, "text/css; charset=utf-8");
  // The gateway refuses POST, the reverse of the command interface, which refuses GET.
  EXPECT_EQ(tarvion::test::http_request(node.gateway_url() + "/ipfs/" + root + "/", "POST").status, 405);
}

// A fault is chosen by command and, if given, by its argument. It replaces the normal reply until
// its count is used up or the faults are cleared, and the calls it answers still appear in the
// log.
TEST(KuboNode, FaultsAndRequestLog) {
  KuboTestNode node;
  NodeFault boom;
  boom.cmd = "block/put";
  // A body is sent exactly as given, while a message, as used below, is wrapped in the JSON error
  // form. No status is set here, so the reply has the default 500.
  boom.body = "boom";
  node.inject(boom);
  NodeReply failed = node.rpc("block/put", "x");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "boom");
  EXPECT_EQ(node.rpc("block/put", "x").status, 200);  // count 1: the next call is served

  NodeFault down;
  down.cmd = "files/stat";
  down.arg = "/a";
  down.status = 503;
  down.message = "down";
  // A count of 0 does not run out, so both calls in the loop fail and clear_faults() is needed to
  // end it.
  down.count = 0;
  node.inject(down);
  for (int i = 0; i < 2; ++i) {
    const NodeReply r = node.rpc("files/stat?arg=%2Fa");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.json()["Message"], "down");
  }
  EXPECT_EQ(node.rpc("files/stat?arg=%2F").status, 200);  // another arg is not matched
  node.clear_faults();
  // The path was never created, so with the fault gone the node gives its ordinary error for a
  // missing path.
  expect_kubo_error(node.rpc("files/stat?arg=%2Fa"), "after clearing");

  NodeFault drop;
  drop.cmd = "version";
  drop.drop = true;
  node.inject(drop);
  // A dropped request gets no reply at all, which the client helper reports as status 0.
  EXPECT_EQ(node.rpc("version").status, 0);
  NodeFault gateway;
  // This name stands for requests to the gateway and not for a command.
  gateway.cmd = "gateway";
  gateway.status = 502;
  gateway.body = "gw";
  node.inject(gateway);
  EXPECT_EQ(node.gateway_get("/ipfs/" + std::string(kEmptyDirCid) + "/").status, 502);

  const auto stats = node.calls("files/stat");
  // The four are two failed calls for "/a", the one for "/" and the one for "/a" after clearing.
  ASSERT_EQ(stats.size(), 4u);
  EXPECT_EQ(stats[0]["args"], nlohmann::json::array({"/a"}));
  EXPECT_EQ(stats[0]["method"], "POST");
  EXPECT_EQ(stats[0]["fault"], true);
  node.clear_log();
  EXPECT_TRUE(node.log().empty());
}

TEST(KuboNode, AnswersAsTheNodeProgram) {
  using tarvion::process::Command;
  // Builds the command without running it, so one value can be run twice, as `init` is below, or
  // be handed to spawn().
  const auto command = [](std::string program, std::vector<std::string> args,
                          std::map<std::string, std::string> env = {}) {
    Command c;
    c.program = std::move(program);
    c.args = std::move(args);
    c.env_set = std::move(env);
    return c;
  };
  const fs::path dir = temp_dir("fake-ipfs");
  const std::string repo = (dir / "repo").string();
  const std::string program = tarvion::test::fake_ipfs_program();

  auto version = tarvion::process::run(command(program, {"version", "--number"}));
  ASSERT_TRUE(version) << version.error().alternate();
  EXPECT_EQ(version->stdout_text, "0.41.0\n");
  version = tarvion::process::run(command(program, {"version", "--number"}, {{"FAKE_IPFS_VERSION", "0.40.0"}}));
  ASSERT_TRUE(version) << version.error().alternate();
  // A version taken from the environment is printed without a line break, whereas the default ends
  // in one, so callers meet both forms.
  EXPECT_EQ(version->stdout_text, "0.40.0");

  const Command init = command(program, {"init"}, {{"IPFS_PATH", repo}});
  auto first = tarvion::process::run(init);
  ASSERT_TRUE(first) << first.error().alternate();
  ASSERT_TRUE(first->status.success()) << first->stderr_text;
  struct stat st {};
  ASSERT_EQ(::stat((dir / "repo" / "config").c_str(), &st), 0);
  // The mask drops the file type bits, leaving read and write for the owner and nothing for
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  nlohmann::json config;
  std::ifstream(dir / "repo" / "config") >> config;
  EXPECT_TRUE(config["Identity"]["PeerID"].is_string());
  // The same command on the same repository must now fail, so an existing configuration is not
  // replaced.
  auto again = tarvion::process::run(init);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->status.success());

  // The daemon listens where the repository config says.
  const auto api = tarvion::test::closed_port();
  const auto gateway = tarvion::test::closed_port();
  // Only the two addresses change; the rest of the parsed configuration is written back as it was.
  // The ports must be free, since the daemon has to listen on them.
  config["Addresses"]["API"] = fmt::format("/ip4/127.0.0.1/tcp/{}", api);
  config["Addresses"]["Gateway"] = fmt::format("/ip4/127.0.0.1/tcp/{}", gateway);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the daemon starts and reads it.
  std::ofstream(dir / "repo" / "config") << config.dump(2);
  auto child = tarvion::process::spawn(command(program, {"daemon", "--offline"}, {{"IPFS_PATH", repo}}));
  ASSERT_TRUE(child) << child.error().alternate();
  const std::string url = fmt::format("http://127.0.0.1:{}", api);
  NodeReply reply;
  // Asks every 50 ms for at most 200 tries, about 10 seconds plus the time of the requests. The
  // loop stops at the first 200, and a daemon that never answers fails the check below.
  for (int i = 0; i < 200 && reply.status != 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    reply = tarvion::test::http_request(url + "/api/v0/version");
  }
  ASSERT_EQ(reply.status, 200);
  const auto state = tarvion::test::http_request(url + "/test/state").json();
  EXPECT_EQ(state["offline"], true);
  EXPECT_EQ(state["gateway_port"], gateway);
  // The launcher execs the node, so the child's pid is the listener.
  EXPECT_EQ(state["pid"], child->pid());
  // The daemon was started with --offline, so providing fails even for a well-formed CID.
  EXPECT_EQ(tarvion::test::http_request(url + "/api/v0/routing/provide?arg=" + std::string(kEmptyDirCid)).status, 500);
  // Must come before wait(), which would otherwise block on a daemon that keeps running.
  ASSERT_TRUE(child->kill());
  auto ended = child->wait();
  ASSERT_TRUE(ended);
  // Status 0 means that nobody answers any more. If the launcher had started the node as a
  // separate process, killing the launcher alone would leave this port served.
  EXPECT_EQ(tarvion::test::http_request(url + "/api/v0/version").status, 0);
  fs::remove_all(dir);
}

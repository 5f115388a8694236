/*
 * Puts a front end on a runtime and drives it with the curl program, one child process per
 * request. Each exchange goes through files in a temporary directory: curl writes the header dump
 * and the body there, and both are read back into a CurlAnswer once it exits. The status comes
 * from curl's standard output and its error text from standard error, so an HTTP or connection
 * failure is returned in the answer instead of thrown.
 */
#include "support/https_front_end.hpp"

#include "platform/process.hpp"
#include "platform/text.hpp"

#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tarvion::test {

std::vector<std::string> CurlAnswer::all(const std::string& name) const {
  std::vector<std::string> values;
  for (const auto& [n, v] : headers) {
    if (n == name) values.push_back(v);
  }
  return values;
}

std::string CurlAnswer::operator[](const std::string& name) const {
  auto values = all(name);
  return values.empty() ? std::string() : values.front();
}

HttpsFrontEnd::HttpsFrontEnd(const web::FrontEndState& state, web::RouteHandlers handlers)
    : runtime_(std::make_unique<rt::Runtime>(2)) {
  runtime_->start();
  front_ = std::make_unique<test::FrontEnd>(runtime_->executor(), web::build_routers(state, handlers));
}

HttpsFrontEnd::HttpsFrontEnd(const web::FrontEndState& state, rt::Executor executor, web::RouteHandlers handlers)
    : front_(std::make_unique<test::FrontEnd>(std::move(executor), web::build_routers(state, handlers))) {}

HttpsFrontEnd::~HttpsFrontEnd() {
  // The front end's destructor waits for a task on the executor, so it has to finish while the
  // runtime's threads still run; stopping first would leave it waiting.
  front_.reset();
  if (runtime_) runtime_->stop();
}

std::string HttpsFrontEnd::ca_file() const { return front_->ca_pem().string(); }

CurlAnswer HttpsFrontEnd::curl(const std::string& method, const std::string& host, const std::string& target,
                               const std::vector<std::string>& extra, const std::string* body) const {
  // Shared by all instances and atomic, so no two calls in the process use the same file names and
  // an answer can't pick up an earlier one's files.
  static std::atomic<unsigned> serial{0};
  const auto stem = dir_.path() / fmt::format("curl-{}", serial.fetch_add(1));
  const std::string head_file = stem.string() + ".head";
  const std::string body_file = stem.string() + ".body";
  const bool head_request = method == "HEAD";
  std::vector<std::string> args{"-sS",
                                "--max-time",
                                "20",
                                "--cacert",
                                ca_file(),
                                "--resolve",
                                fmt::format("{}:{}:127.0.0.1", host, port()),
                                "-D",
                                head_file,
                                "-o",
                                head_request ? "/dev/null" : body_file,
                                "-w",
                                "%{http_code}"};
  // -I makes curl expect no body, where "-X HEAD" would wait for one. It also sends the headers to
  // the -o target, hence /dev/null above.
  if (head_request) {
    args.push_back("-I");
  } else {
    args.insert(args.end(), {"-X", method});
  }
  if (body) {
    const std::string request_file = stem.string() + ".request";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before curl reads it.
    std::ofstream(request_file, std::ios::binary) << *body;
    args.insert(args.end(), {"--data-binary", "@" + request_file});
  }
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(fmt::format("https://{}:{}{}", host, port(), target));
  auto output = process::run(process::Command{"curl", args, {}, {}, {}});
  if (!output) throw std::runtime_error(output.error().alternate());
  CurlAnswer answer;
  answer.error = output->stderr_text;
  // curl prints 000 when it got no response, which becomes status 0 here.
  answer.status = static_cast<unsigned>(std::atoi(output->stdout_text.c_str()));
  std::ifstream head(head_file, std::ios::binary);
  std::string line;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (line.starts_with("HTTP/") || colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.erase(0, 1);
    answer.headers.emplace_back(text::ascii_lower(line.substr(0, colon)), value);
  }
  // No body file exists after a HEAD request; the stream then fails to open and the body stays
  // empty.
  std::ifstream in(body_file, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  answer.body = content.str();
  return answer;
}

}  // namespace tarvion::test

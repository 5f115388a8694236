// The PEM writer and section reader, and mutated PEM texts through the reader's fuzz entry
// point (it aborts when a property breaks).
#include "fuzz/pem_fuzz.cpp"

#include "platform/pem.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace tarvion;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Pem, Base64MatchesTheStandardVectors) {
  // RFC 4648 section 10.
  const std::pair<const char*, const char*> vectors[] = {{"", ""},
                                                         {"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="},
                                                         {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(pem::base64_encode(bytes(plain)), encoded);
    // The empty vector is checked for encoding alone, because the reader refuses a section with an
    // empty body.
    if (*plain == 0) continue;
    // Built by hand with bare line feeds, so the decoder is tested apart from the writer, which
    // ends its lines with CR LF. The label X shows that read_sections does not filter by label.
    auto back = pem::read_sections(std::string("-----BEGIN X-----\n") + encoded + "\n-----END X-----\n");
    ASSERT_TRUE(back) << encoded;
    EXPECT_EQ(back->at(0).der, bytes(plain));
  }
}

TEST(Pem, WriterUsesCrLfAnd64CharacterLines) {
  const Bytes der(100, 0xab);  // 136 base64 characters: lines of 64, 64 and 8
  const std::string text = pem::encode("CERTIFICATE", der);
  const std::string body = pem::base64_encode(der);
  // The last line is short and unpadded, and the end marker has a line break of its own.
  EXPECT_EQ(text, "-----BEGIN CERTIFICATE-----\r\n" + body.substr(0, 64) + "\r\n" + body.substr(64, 64) + "\r\n" +
                      body.substr(128) + "\r\n-----END CERTIFICATE-----\r\n");
  // 48 bytes make exactly 64 characters. The begin line takes 17 characters and its CR LF two
  // more, so the end marker's line break must sit at 19 + 64 = 83. A blank line after the full one
  // would move it.
  EXPECT_EQ(pem::encode("X", Bytes(48, 1)).find("\r\n-----END"), 19u + 64u);  // exactly one full line
}

TEST(Pem, ReaderKeepsCertificatesAndKeysInOrderAndSkipsOtherLabels) {
  // Mixes what the reader must step over with what it must keep: free text before the first
  // section, a section of another label, and a certificate whose lines have blanks and a tab
  // around them. Its body dHdv decodes to "two".
  const std::string text = "explanatory text\n" + pem::encode("CERTIFICATE", bytes("one")) +
                           "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n" +
                           pem::encode("PRIVATE KEY", bytes("k1")) + "  -----BEGIN CERTIFICATE-----  \n dHdv \n\t" +
                           "-----END CERTIFICATE-----\n" + pem::encode("PRIVATE KEY", bytes("k2")) +
                           pem::encode("EC PRIVATE KEY", bytes("sec1"));
  auto got = pem::read_certs_and_keys(text);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->certificates, (std::vector<Bytes>{bytes("one"), bytes("two")}));
  // The EC PRIVATE KEY section is not among the keys; of the labels used here, PRIVATE KEY alone
  // is collected.
  EXPECT_EQ(got->private_keys, (std::vector<Bytes>{bytes("k1"), bytes("k2")}));
  // A text without sections is a success with two empty lists, so a caller that needs a
  // certificate has to check for that itself.
  auto none = pem::read_certs_and_keys("no sections at all\n");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->certificates.empty() && none->private_keys.empty());
}

TEST(Pem, MalformedSectionsFailTheRead) {
  const std::string good = pem::encode("CERTIFICATE", bytes("certificate bytes"));
  // The truncated end line loses its last 8 characters, "E-----" and CR LF. In Zh== the h stands
  // for 100001, whose low four bits belong to no byte and must be zero, as they are in Zg==. The
  // last case puts a broken section of a skipped label behind a good certificate: skipping a label
  // does not excuse its contents.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"no end line", good.substr(0, good.find("-----END"))},
      {"truncated end line", good.substr(0, good.size() - 8)},
      {"end of another label", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END PRIVATE KEY-----\n"},
      {"begin inside a section", "-----BEGIN CERTIFICATE-----\nAAAA\n" + good},
      {"character outside base64", "-----BEGIN CERTIFICATE-----\nAA*A\n-----END CERTIFICATE-----\n"},
      {"length not a multiple of four", "-----BEGIN CERTIFICATE-----\nAAAAA\n-----END CERTIFICATE-----\n"},
      {"padding in the middle", "-----BEGIN CERTIFICATE-----\nAA==AAAA\n-----END CERTIFICATE-----\n"},
      {"non-zero bits before padding", "-----BEGIN CERTIFICATE-----\nZh==\n-----END CERTIFICATE-----\n"},
      {"empty body", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n"},
      {"header line", "-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\nAAAA\n-----END CERTIFICATE-----\n"},
      {"bad section of a skipped label", good + "-----BEGIN X509 CRL-----\n!!!!\n-----END X509 CRL-----\n"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(pem::read_sections(text));
    EXPECT_FALSE(pem::read_certs_and_keys(text));
  }
}

TEST(Pem, MutatedTextsNeverBreakTheReader) {
  // A fixed seed, so that a failing input comes up again when the same build is rerun.
  std::mt19937_64 rng(7468);
  const std::vector<std::string> seeds = {
      pem::encode("CERTIFICATE", Bytes(300, 0x30)) + pem::encode("PRIVATE KEY", bytes("key")),
      "-----BEGIN X-----\nZm9v\n-----END X-----\n-----BEGIN CERTIFICATE-----\r\nZm9vYmFy\r\n-----END CERTIFICATE-----",
      "-----BEGIN -----\nAA==\n-----END -----\n",
  };
  // Mostly characters of the marker lines, line breaks and base64, so that edits tend to give
  // nearly valid texts and not plain noise.
  const char alphabet[] = "-=\r\n AZaz09+/BEGINEND";
  for (const auto& seed : seeds) {
    // The unedited seed goes first, then 3000 variants of it with one to four edits each.
    ASSERT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size()), 0);
    for (int round = 0; round < 3000; ++round) {
      std::string input = seed;
      const int edits = 1 + static_cast<int>(rng() % 4);
      // Erasing can empty the input, and the remainder by its size below would then divide by
      // zero.
      for (int e = 0; e < edits && !input.empty(); ++e) {
        const std::size_t at = rng() % input.size();
        // The size of the array counts the terminating zero, which is left out of the choice.
        const char c = alphabet[rng() % (sizeof alphabet - 1)];
        switch (rng() % 4) {
          case 0: input[at] = c; break;
          // Removes one to eight characters; erase stops at the end of the string by itself.
          case 1: input.erase(at, 1 + rng() % 8); break;
          case 2: input.insert(at, 1, c); break;
          // Copies up to 30 characters from elsewhere in the input, enough to repeat a whole
          // marker line and so nest or double a section.
          default: input.insert(at, input.substr(rng() % input.size(), 1 + rng() % 30)); break;
        }
      }
      LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    }
  }
}

}  // namespace

/*
 * Table-driven checks of what the identifier parsers accept and refuse, then a round trip of
 * freshly issued certificates through the DER and PEM helpers.
 */
#include <gtest/gtest.h>

#include "link/spiffe/id.h"
#include "link/spiffe/x509.h"
#include "testing/test_certs.h"

namespace sentrel::link::spiffe {
namespace {

TEST(SpiffeIDTest, ParsesValidIDs) {
  struct Case {
    const char* text;
    const char* td;
    const char* path;
  } cases[] = {
      {"spiffe://example.org", "example.org", ""},
      {"spiffe://example.org/ns/agent/sa/sentrel", "example.org", "/ns/agent/sa/sentrel"},
      {"spiffe://a-b_c.d/x.y-z_1", "a-b_c.d", "/x.y-z_1"},
  };
  for (const auto& c : cases) {
    ID id = ID::Parse(c.text);
    EXPECT_EQ(id.trust_domain().name(), c.td);
    EXPECT_EQ(id.path(), c.path);
    EXPECT_EQ(id.String(), c.text);
  }
  EXPECT_EQ(TrustDomain::Parse("spiffe://example.org/x").name(), "example.org");
  EXPECT_EQ(TrustDomain::Parse("example.org").name(), "example.org");
}

TEST(SpiffeIDTest, RejectsInvalidIDs) {
  // A trailing or doubled slash counts as an empty segment, and "%20" is not decoded: "%" is
  // simply outside the allowed set.
  for (const char* text :
       {"", "http://example.org/x", "spiffe://", "spiffe:///path", "spiffe://Example.org/x",
        "spiffe://example.org:443/x", "spiffe://user@example.org/x", "spiffe://example.org/",
        "spiffe://example.org//x", "spiffe://example.org/a/../b", "spiffe://example.org/a/./b",
        "spiffe://example.org/a?b", "spiffe://example.org/a#b", "spiffe://example.org/a%20"}) {
    EXPECT_THROW(ID::Parse(text), InvalidIDError) << text;
  }
  EXPECT_THROW(TrustDomain::Parse("Bad Domain"), InvalidIDError);
}

TEST(SpiffeX509Test, ConvertsWorkloadApiDerAndReadsURIs) {
  testing::TestCA ca;
  auto leaf = ca.Issue("agent", {}, {}, {"spiffe://example.org/agent"});
  // The two certificates are joined without a separator, since each DER structure carries its own
  // length.
  std::string chain_pem = DerCertificatesToPem(leaf.cert_der + ca.ca().cert_der);
  EXPECT_EQ(chain_pem, leaf.cert_pem + ca.ca().cert_pem);
  // The CA follows the leaf in this chain, and only the first certificate is read.
  EXPECT_EQ(CertificateURIs(chain_pem), std::vector<std::string>{"spiffe://example.org/agent"});
  EXPECT_NE(DerPrivateKeyToPem(leaf.key_der).find("BEGIN PRIVATE KEY"), std::string::npos);
  EXPECT_THROW(DerCertificatesToPem(""), X509Error);
  // Twenty bytes end inside the leaf, so its header announces more data than there is.
  EXPECT_THROW(DerCertificatesToPem(leaf.cert_der.substr(0, 20)), X509Error);
  EXPECT_THROW(DerPrivateKeyToPem("garbage"), X509Error);
}

}  // namespace
}  // namespace sentrel::link::spiffe

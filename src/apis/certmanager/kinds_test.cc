// The certificate manager's published kinds through the shared scheme: every
// published key survives a decode and encode, keys the records do not
// declare are dropped, issuer configurations stay as sent.
#include <gtest/gtest.h>

#include <typeinfo>

#include "apis/certmanager/certificate.h"
#include "apis/certmanager/issuer.h"
#include "apis/certmanager/register.h"
#include "apis/shared_scheme.h"

namespace sentrel::apis::certmanager {

namespace meta = platform::kube::meta;
namespace {

using json::Json;

// GoogleTest builds a new fixture for each TEST_F, so every test starts with its own scheme and
// nothing one test registers reaches the next. The tests go through the shared registration
// instead of calling AddToScheme for setup, so they also fail if the shared set stops including
// these kinds.
class CertManagerKindsTest : public ::testing::Test {
 protected:
  void SetUp() override { AddSharedKinds(scheme_); }

  // The object decoded and encoded again through the shared scheme.
  Json Reencode(const Json& sent, const std::type_info& type) {
    // The scheme picks the record type from the JSON's own apiVersion and kind; `type` only checks
    // that choice. Without the check, a kind bound to another record with similar keys could still
    // pass the comparisons made by the callers.
    meta::TypedObject o = scheme_.FromJson(sent);
    // This has to be an EXPECT: the ASSERT macros return without a value, which does not compile
    // in a function returning Json. After a mismatch the encoding still runs and the caller's
    // checks follow.
    EXPECT_EQ(o.value().type(), type);
    return scheme_.ToJson(o);
  }

  // Empty until SetUp has run, and shared by the test body and Reencode.
  meta::Scheme scheme_;
};

TEST_F(CertManagerKindsTest, EveryKindAndItsListIsRegistered) {
  // The type is held by reference because std::type_info cannot be copied. The objects typeid
  // yields live until the program ends, so the reference stays valid.
  struct Case {
    const char* kind;
    const std::type_info& type;
  } cases[] = {
      {"Certificate", typeid(Certificate)},
      {"CertificateList", typeid(CertificateList)},
      {"CertificateRequest", typeid(CertificateRequest)},
      {"CertificateRequestList", typeid(CertificateRequestList)},
      {"Issuer", typeid(Issuer)},
      {"IssuerList", typeid(IssuerList)},
      {"ClusterIssuer", typeid(ClusterIssuer)},
      {"ClusterIssuerList", typeid(ClusterIssuerList)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    meta::GroupVersionKind gvk = SchemeGroupVersion().WithKind(c.kind);
    // An ASSERT, so that New is not called for a kind the scheme does not know. It leaves the
    // whole test, so the kinds listed after a missing one are not checked in that run.
    ASSERT_TRUE(scheme_.Recognizes(gvk));
    EXPECT_EQ(scheme_.New(gvk).value().type(), c.type);
  }
  // Registering them twice is refused.
  EXPECT_THROW(AddToScheme(scheme_), meta::SchemeError);
}

// Keys of the published records that the operator's subset drops are here
// too: literalSubject, renewBeforePercentage, otherNames, secretTemplate,
// signatureAlgorithm, additionalOutputFormats, nameConstraints, the keystores'
// alias, profile and password, and failedIssuanceAttempts.
constexpr char kEveryCertificateKey[] = R"({
  "apiVersion": "cert-manager.io/v1", "kind": "Certificate",
  "metadata": {"name": "db-tls", "namespace": "db"},
  "spec": {
    "subject": {"organizations": ["o"], "countries": ["c"], "organizationalUnits": ["ou"],
                "localities": ["l"], "provinces": ["p"], "streetAddresses": ["s"],
                "postalCodes": ["pc"], "serialNumber": "42"},
    "literalSubject": "CN=db,O=o",
    "commonName": "db",
    "duration": "2160h0m0s",
    "renewBefore": "360h0m0s",
    "renewBeforePercentage": 25,
    "dnsNames": ["db.example.test"],
    "ipAddresses": ["10.0.0.1"],
    "uris": ["spiffe://example.test/db"],
    "otherNames": [{"oid": "1.3.6.1.4.1.311.20.2.3", "utf8Value": "db@example.test"}],
    "emailAddresses": ["db@example.test"],
    "secretName": "db-tls",
    "secretTemplate": {"annotations": {"a": "1"}, "labels": {"l": "2"}},
    "keystores": {
      "jks": {"create": true, "passwordSecretRef": {"name": "ks", "key": "password"},
              "alias": "db", "password": "changeit"},
      "pkcs12": {"create": false, "passwordSecretRef": {"name": "ks"}, "profile": "Modern2023",
                 "password": "changeit"}
    },
    "issuerRef": {"name": "ca", "kind": "ClusterIssuer", "group": "cert-manager.io"},
    "isCA": true,
    "usages": ["server auth", "client auth"],
    "privateKey": {"rotationPolicy": "Always", "encoding": "PKCS8", "algorithm": "ECDSA",
                   "size": 384},
    "signatureAlgorithm": "ECDSAWithSHA384",
    "encodeUsagesInRequest": false,
    "revisionHistoryLimit": 3,
    "additionalOutputFormats": [{"type": "DER"}, {"type": "CombinedPEM"}],
    "nameConstraints": {"critical": true,
                        "permitted": {"dnsDomains": ["example.test"], "ipRanges": ["10.0.0.0/8"],
                                      "emailAddresses": ["example.test"],
                                      "uriDomains": ["example.test"]},
                        "excluded": {"dnsDomains": ["bad.example.test"]}}
  },
  "status": {
    "conditions": [{"type": "Ready", "status": "True",
                    "lastTransitionTime": "2026-01-02T03:04:05Z", "reason": "Ready",
                    "message": "issued", "observedGeneration": 2}],
    "lastFailureTime": "2026-01-01T00:00:00Z",
    "notBefore": "2026-01-02T03:04:05Z",
    "notAfter": "2026-04-02T03:04:05Z",
    "renewalTime": "2026-03-18T03:04:05Z",
    "revision": 4,
    "nextPrivateKeySecretName": "db-tls-next",
    "failedIssuanceAttempts": 1
  }
})";

TEST_F(CertManagerKindsTest, ACertificateKeepsEveryPublishedKey) {
  Json sent = Json::parse(kEveryCertificateKey);
  // The extra keys go into a copy, and the result is compared with the untouched `sent`. One
  // equality thus covers both directions: a published key that gets lost fails it, and so does an
  // undeclared key that survives.
  Json with_unknown = sent;
  with_unknown["spec"]["notAPublishedKey"] = 1;
  with_unknown["status"]["neitherIsThis"] = "x";
  Json got = Reencode(with_unknown, typeid(Certificate));
  EXPECT_EQ(got["spec"], sent["spec"]);
  EXPECT_EQ(got["status"], sent["status"]);
  // Metadata is checked by name alone; the whole-object comparisons cover only spec and status.
  EXPECT_EQ(got["metadata"]["name"], "db-tls");

  // An empty secretName is written, unlike in the operator's subset; the
  // status is always written.
  Json bare = Reencode(Json::parse(R"({"apiVersion":"cert-manager.io/v1","kind":"Certificate",
      "metadata":{"name":"n"},"spec":{"issuerRef":{"name":"ca"}}})"),
                       typeid(Certificate));
  // Only issuerRef was sent, yet secretName comes back as an empty string because its field is
  // written even when empty. The reference gains no `kind` or `group`, since IssuerReference omits
  // those two when they are empty.
  EXPECT_EQ(bare["spec"], Json::parse(R"({"secretName":"","issuerRef":{"name":"ca"}})"));
  EXPECT_EQ(bare["status"], Json::object());
}

TEST_F(CertManagerKindsTest, ACertificateRequestKeepsEveryPublishedKey) {
  Json sent = Json::parse(R"({
    "apiVersion": "cert-manager.io/v1", "kind": "CertificateRequest",
    "metadata": {"name": "db-tls-1", "namespace": "db"},
    "spec": {"duration": "1h0m0s", "issuerRef": {"name": "ca", "kind": "Issuer"},
             "request": "LS0tLS1CRUdJTg==", "isCA": true, "usages": ["digital signature"],
             "username": "system:serviceaccount:db:agent", "uid": "u-1",
             "groups": ["system:authenticated"], "extra": {"scopes": ["a", "b"]}},
    "status": {"conditions": [{"type": "Approved", "status": "True",
                               "lastTransitionTime": "2026-01-02T03:04:05Z",
                               "reason": "policy", "message": "approved"}],
               "certificate": "Y2VydA==", "ca": "Y2E=", "failureTime": "2026-01-03T00:00:00Z"}
  })");
  // Nothing undeclared is sent here, so `sent` itself is the expected result. The base64 values
  // are compared as text and must come back character for character, and `extra` must keep its
  // lists of strings in order.
  Json got = Reencode(sent, typeid(CertificateRequest));
  EXPECT_EQ(got["spec"], sent["spec"]);
  EXPECT_EQ(got["status"], sent["status"]);
}

TEST_F(CertManagerKindsTest, IssuerConfigurationsStayAsSent) {
  // The first case buries an undeclared key, `unknownLater`, inside a solver. It must survive
  // because `acme` is kept as raw JSON, whereas an undeclared key directly under spec would be
  // dropped. The second shows that omitting empty fields does not swallow a configuration sent as
  // an empty object: `{"selfSigned":{}}` must not shrink to `{}`, which would leave the issuer
  // with no type at all.
  struct Case {
    const char* kind;
    const std::type_info& type;
    const char* spec;
    const char* status;
  } cases[] = {
      {"Issuer", typeid(Issuer),
       R"({"acme":{"server":"https://acme.example.test/directory","email":"ops@example.test",
           "privateKeySecretRef":{"name":"acme-key"},
           "solvers":[{"selector":{"dnsZones":["example.test"]},
                       "dns01":{"route53":{"region":"eu-west-1","unknownLater":{"x":[1,{}]}}}}]}})",
       R"({"conditions":[{"type":"Ready","status":"True","reason":"ACMEAccountRegistered"}],
           "acme":{"uri":"https://acme.example.test/acct/1","lastRegisteredEmail":"ops@example.test"}})"},
      {"ClusterIssuer", typeid(ClusterIssuer), R"({"selfSigned":{}})", R"({})"},
      {"ClusterIssuer", typeid(ClusterIssuer),
       R"({"ca":{"secretName":"root","crlDistributionPoints":["http://crl.example.test"]}})",
       R"({})"},
  };
  for (const auto& c : cases) {
    // Traced by spec and not by kind, because two of the cases are both ClusterIssuer and the kind
    // would not tell them apart.
    SCOPED_TRACE(c.spec);
    Json sent = {{"apiVersion", "cert-manager.io/v1"},
                 {"kind", c.kind},
                 {"metadata", {{"name", "issuer"}}},
                 {"spec", Json::parse(c.spec)},
                 {"status", Json::parse(c.status)}};
    Json got = Reencode(sent, c.type);
    EXPECT_EQ(got["spec"], sent["spec"]);
    // For the cases that send an empty status, this expects `{}` back: the issuer kinds write the
    // status key even when nothing is in it.
    EXPECT_EQ(got["status"], sent["status"]);
  }
}

TEST_F(CertManagerKindsTest, ListsHoldTheirItems) {
  // The item carries no apiVersion or kind of its own; its record type follows from the list's
  // kind.
  Json list = Json::parse(R"({"apiVersion":"cert-manager.io/v1","kind":"CertificateList",
      "metadata":{"resourceVersion":"7"},
      "items":[{"metadata":{"name":"a"},"spec":{"secretName":"a","issuerRef":{"name":"ca"},
                "literalSubject":"CN=a"}}]})");
  meta::TypedObject o = scheme_.FromJson(list);
  const auto* certificates = o.As<CertificateList>();
  // Both ASSERTs guard what follows: the pointer is dereferenced next, and items[0] may be read
  // only once the size is known.
  ASSERT_NE(certificates, nullptr);
  ASSERT_EQ(certificates->items.size(), 1u);
  // literalSubject is one of the keys the operator's subset drops, so finding it here shows that
  // lists hold the full published record as well.
  EXPECT_EQ(certificates->items[0].spec.literal_subject, "CN=a");
  EXPECT_EQ(certificates->metadata.resource_version, "7");
}

}  // namespace
}  // namespace sentrel::apis::certmanager

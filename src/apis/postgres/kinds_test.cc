// The other kinds of the group: pooler fallbacks, the managed-object status
// setters and exclusivity rule, image catalogs, the failover quorum, their
// registration in a scheme and the independence of copies.
#include <gtest/gtest.h>

#include "apis/postgres/backup.h"
#include "apis/postgres/cluster.h"
#include "apis/postgres/database.h"
#include "apis/postgres/failover_quorum.h"
#include "apis/postgres/image_catalog.h"
#include "apis/postgres/pooler.h"
#include "apis/postgres/publication.h"
#include "apis/postgres/register.h"
#include "apis/postgres/scheduled_backup.h"
#include "apis/postgres/subscription.h"

namespace sentrel::apis::postgres {

namespace meta = platform::kube::meta;
namespace {

// The steps build on one pooler, first without a pgbouncer section and then with one field changed
// at a time, so their order matters.
TEST(PoolerTest, SecretNamesAndQuery) {
  Pooler p;
  p.spec.cluster.name = "pg";
  EXPECT_EQ(p.GetAuthQuerySecretName(), "pg-pooler");
  EXPECT_EQ(p.GetServerTLSSecretName(), "");
  EXPECT_EQ(p.GetAuthQuery(), kDefaultPgBouncerAuthQuery);
  EXPECT_TRUE(p.IsAutomatedIntegration());
  // `pgbouncer` appears as null because its field has no kOmitEmpty, while the other absent parts
  // of the spec vanish.
  EXPECT_EQ(json::Encode(p.spec).dump(), R"({"cluster":{"name":"pg"},"pgbouncer":null})");

  auto& bouncer = p.spec.pgbouncer.emplace();
  EXPECT_FALSE(bouncer.IsPaused());
  // A reference that is present but has an empty name: the name getter returns the empty name and
  // not "pg-pooler", yet the integration still counts as automated.
  bouncer.auth_query_secret = LocalObjectReference{""};
  EXPECT_EQ(p.GetAuthQuerySecretName(), "");
  EXPECT_TRUE(p.IsAutomatedIntegration());
  bouncer.auth_query = "";
  EXPECT_EQ(p.GetAuthQuery(), kDefaultPgBouncerAuthQuery);
  bouncer.auth_query = "SELECT 1";
  EXPECT_FALSE(p.IsAutomatedIntegration());
  // Clears the query first, so that the server TLS Secret alone must turn the automated
  // integration off.
  bouncer.auth_query.clear();
  bouncer.server_tls_secret = LocalObjectReference{"tls"};
  EXPECT_FALSE(p.IsAutomatedIntegration());
}

TEST(PoolerTest, ResourcesAndSecretsStatus) {
  // The pod-level `resources` sit beside `containers` in the pod spec; the getter takes them from
  // the JSON kept in the spec's `extra`.
  Pooler p = json::Decode<Pooler>(
      json::Json::parse(R"({"spec":{"cluster":{"name":"pg"},"template":{"spec":{"containers":[],)"
                        R"("resources":{"requests":{"cpu":"500m"}}}}}})"));
  EXPECT_EQ(p.GetResourcesRequirements().requests.at("cpu").String(), "500m");
  // Without a template the result is an empty requirement, not an error.
  EXPECT_TRUE(Pooler{}.GetResourcesRequirements().requests.empty());
  PoolerSecrets secrets;
  // The four certificate entries are written even when empty; only the optional pgBouncerSecrets
  // is left out.
  EXPECT_EQ(json::Encode(secrets).dump(),
            R"({"clientTLS":{},"serverTLS":{},"serverCA":{},"clientCA":{}})");
}

// Builds a Database with just the fields the exclusivity rule reads. An `observed` above 0 makes
// the object count as reconciled.
Database Db(const std::string& name, const std::string& cluster, const std::string& db,
            int64_t observed) {
  Database d;
  d.metadata.name = name;
  d.spec.cluster.name = cluster;
  d.spec.name = db;
  d.status.common.observed_generation = observed;
  return d;
}

TEST(ManagedObjectTest, StatusSetters) {
  // The observed generation 7 and the generation 3 set next differ on purpose, to show which
  // setters touch the former: failed and unknown keep 7, ready copies 3.
  Database d = Db("a", "pg", "app", 7);
  d.metadata.generation = 3;
  d.SetAsFailed("boom");
  EXPECT_EQ(json::Encode(d.status).dump(),
            R"({"observedGeneration":7,"applied":false,"message":"boom"})");
  // Unknown resets `applied`, so the key disappears, whereas failed writes an explicit false.
  d.SetAsUnknown("unknown");
  EXPECT_EQ(json::Encode(d.status).dump(), R"({"observedGeneration":7,"message":"unknown"})");
  // Ready also clears the message left by the previous step.
  d.SetAsReady();
  EXPECT_EQ(json::Encode(d.status).dump(), R"({"observedGeneration":3,"applied":true})");

  Publication p;
  p.metadata.generation = 2;
  p.SetAsReady();
  EXPECT_EQ(json::Encode(p.status).dump(), R"({"observedGeneration":2,"applied":true})");
  // Holds because SetAsReady copied generation 2, and any observed generation above 0 counts.
  EXPECT_TRUE(p.HasReconciliations());
}

TEST(ManagedObjectTest, Exclusivity) {
  DatabaseList list;
  // A list whose items are absent has nothing to conflict with.
  EXPECT_NO_THROW(list.MustHaveManagedResourceExclusivity(Db("a", "pg", "app", 0)));
  // Three candidates for "app": "a" is not reconciled yet, "b" is, and "c" is reconciled but
  // belongs to another cluster.
  list.items = {Db("a", "pg", "app", 0), Db("b", "pg", "app", 1), Db("c", "other", "app", 5)};
  try {
    // Checking "a" skips "a" itself by name, then meets "b" with the same cluster and database
    // name and an observed generation of 1, so it throws.
    list.MustHaveManagedResourceExclusivity((*list.items)[0]);
    // Reached only when nothing was thrown, which must fail the test.
    ADD_FAILURE() << "passed";
  } catch (const ManagedResourceExclusivityError& e) {
    EXPECT_STREQ(e.what(), R"("app" is already managed by object "b")");
  }
  // Checking "b" passes: "a" has observed generation 0 and "c" is in another cluster. The
  // reconciled object wins over the newcomer.
  EXPECT_NO_THROW(list.MustHaveManagedResourceExclusivity((*list.items)[1]));
  // "d" shares the cluster, but no item manages "shop".
  EXPECT_NO_THROW(list.MustHaveManagedResourceExclusivity(Db("d", "pg", "shop", 0)));

  SubscriptionList subs;
  Subscription s;
  s.metadata.name = "x";
  s.spec.cluster.name = "pg";
  s.spec.name = "sub\"1";
  s.status.common.observed_generation = 1;
  subs.items = {s};
  Subscription other = s;
  // Only the metadata name differs from the listed subscription; without this change the item
  // would be skipped as the reference itself.
  other.metadata.name = "y";
  EXPECT_THROW(subs.MustHaveManagedResourceExclusivity(other), ManagedResourceExclusivityError);
}

TEST(ManagedObjectTest, ObjectKeys) {
  SchemaSpec schema;
  schema.object.name = "s";
  // The object's `name` is written at the same level as `ensure`, not under a nested key, and
  // `ensure` is written even when empty.
  EXPECT_EQ(json::Encode(schema).dump(), R"({"name":"s","ensure":""})");
  Database d;
  EXPECT_EQ(json::Encode(d.spec).dump(), R"({"cluster":{},"name":"","owner":""})");
}

TEST(ImageCatalogTest, FindImageForMajor) {
  ImageCatalogSpec spec;
  EXPECT_FALSE(spec.FindImageForMajor(16).has_value());
  // An absent image list is written as null rather than dropped.
  EXPECT_EQ(json::Encode(spec).dump(), R"({"images":null})");
  // Major 16 is listed twice with 17 between, so the lookup must return "pg:16a", the first match,
  // and not "pg:16b".
  spec.images = {{"pg:16a", 16}, {"pg:17", 17}, {"pg:16b", 16}};
  EXPECT_EQ(spec.FindImageForMajor(16), "pg:16a");
  EXPECT_FALSE(spec.FindImageForMajor(15).has_value());
  FailoverQuorum q;
  // An empty type_meta adds no keys of its own, while metadata still carries a null
  // creationTimestamp.
  EXPECT_EQ(json::Encode(q).dump(), R"({"metadata":{"creationTimestamp":null},"status":{}})");
}

// Checks one registered type in each direction: C++ type to kind, kind to a new object, and object
// to JSON and back. T must already be in the scheme, under exactly this kind name.
template <typename T>
void ExpectKind(meta::Scheme& scheme, const char* kind) {
  // Adds the kind to failure messages, since the calls below all fail on the same lines.
  SCOPED_TRACE(kind);
  const meta::GroupVersionKind gvk = SchemeGroupVersion().WithKind(kind);
  EXPECT_EQ(scheme.KindFor<T>(), gvk);
  EXPECT_NE(scheme.New(gvk).As<T>(), nullptr);
  // T{} has an empty type_meta, so the kind and apiVersion checked next must be filled in by the
  // scheme.
  json::Json j = scheme.ToJson(T{});
  EXPECT_EQ(j["kind"], kind);
  EXPECT_EQ(j["apiVersion"], "postgresql.pg.kvo.io/v1");
  EXPECT_NE(scheme.FromJson(j).As<T>(), nullptr);
}

TEST(RegistrationTest, TwentyKindsResolve) {
  meta::Scheme scheme;
  AddToScheme(scheme);
  // Ten kinds and a list type for each make 20. A newly registered kind must raise this number and
  // get its own ExpectKind line.
  EXPECT_EQ(scheme.KnownKinds().size(), 20u);
  ExpectKind<Backup>(scheme, "Backup");
  ExpectKind<BackupList>(scheme, "BackupList");
  ExpectKind<Cluster>(scheme, "Cluster");
  ExpectKind<ClusterList>(scheme, "ClusterList");
  ExpectKind<ClusterImageCatalog>(scheme, "ClusterImageCatalog");
  ExpectKind<ClusterImageCatalogList>(scheme, "ClusterImageCatalogList");
  ExpectKind<Database>(scheme, "Database");
  ExpectKind<DatabaseList>(scheme, "DatabaseList");
  ExpectKind<FailoverQuorum>(scheme, "FailoverQuorum");
  ExpectKind<FailoverQuorumList>(scheme, "FailoverQuorumList");
  ExpectKind<ImageCatalog>(scheme, "ImageCatalog");
  ExpectKind<ImageCatalogList>(scheme, "ImageCatalogList");
  ExpectKind<Pooler>(scheme, "Pooler");
  ExpectKind<PoolerList>(scheme, "PoolerList");
  ExpectKind<Publication>(scheme, "Publication");
  ExpectKind<PublicationList>(scheme, "PublicationList");
  ExpectKind<ScheduledBackup>(scheme, "ScheduledBackup");
  ExpectKind<ScheduledBackupList>(scheme, "ScheduledBackupList");
  ExpectKind<Subscription>(scheme, "Subscription");
  ExpectKind<SubscriptionList>(scheme, "SubscriptionList");
  // Registering the group twice in one scheme is an error, not a no-op.
  EXPECT_THROW(AddToScheme(scheme), meta::SchemeError);
}

// A copy shares nothing that can change, bytes included, and keeps absent
// and empty lists and maps apart.
TEST(DeepCopyTest, CopiesAreIndependent) {
  meta::Scheme scheme;
  AddToScheme(scheme);
  meta::TypedObject source = scheme.Decode(
      R"({"apiVersion":"postgresql.pg.kvo.io/v1","kind":"Backup","metadata":{"name":"b",)"
      R"("labels":{"a":"1"}},"spec":{"cluster":{"name":"pg"},)"
      R"("pluginConfiguration":{"name":"p","parameters":{"k":"v"}}},)"
      R"("status":{"backupLabelFile":"bGFiZWw=","snapshotBackupStatus":{"elements":[)"
      R"({"name":"s","type":"PG_DATA"}]}}})");
  // The edits below go through the copy and reach a byte string, a map inside an optional, a label
  // map and a vector element; the source is then read back for each.
  meta::TypedObject copy = source;
  Backup* b = copy.As<Backup>();
  ASSERT_NE(b, nullptr);
  // The field holds the decoded bytes, not the base64 text of the JSON, so this edits the first
  // letter of "label".
  b->status.backup_label_file.data[0] = 'X';
  b->spec.plugin_configuration->parameters["k"] = "changed";
  b->metadata.labels["a"] = "2";
  b->status.snapshot_backup_status.elements[0].name = "t";
  const Backup* s = source.As<Backup>();
  EXPECT_EQ(s->status.backup_label_file.data, "label");
  EXPECT_EQ(s->spec.plugin_configuration->parameters.at("k"), "v");
  EXPECT_EQ(s->metadata.labels.at("a"), "1");
  EXPECT_EQ(s->status.snapshot_backup_status.elements[0].name, "s");

  BackupList absent, empty;
  // Creates a list with no elements, which must be written as [] while the untouched one stays
  // null, also after copying.
  empty.items.emplace();
  BackupList absent_copy = absent, empty_copy = empty;
  EXPECT_EQ(json::Encode(absent_copy)["items"].dump(), "null");
  EXPECT_EQ(json::Encode(empty_copy)["items"].dump(), "[]");

  ClusterList clusters;
  // emplace() returns the new vector and emplace_back() the new Cluster, so this line makes a
  // one-element list and sets a parameter in it.
  clusters.items.emplace().emplace_back().spec.postgresql.parameters["a"] = "1";
  ClusterList clusters_copy = clusters;
  (*clusters_copy.items)[0].spec.postgresql.parameters["a"] = "2";
  EXPECT_EQ((*clusters.items)[0].spec.postgresql.parameters.at("a"), "1");
}

}  // namespace
}  // namespace sentrel::apis::postgres

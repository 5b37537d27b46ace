// The fetcher's DSN, the array parser, the hash, the masking of secrets and
// the on-premises worker plan.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "db/dsn.h"
#include "settings/fetcher.h"
#include "settings/onprem.h"
#include "settings/provider.h"
#include "testing/log_capture.h"

namespace sentrel::settings {
namespace {

// The setting reads the same in a URL query and in key=value text, so one literal serves both
// forms. It is written out here, while the two tests that parse the built DSN back use
// `kFetcherApplicationName`.
constexpr const char* kApp = "application_name=sentrel-postgres-settings-fetcher";

// In a URL the setting joins the query and takes its place by key, ahead of `options`, `sslmode`
// and `x`; in key=value text it goes to the end after one space, which a trailing space already
// supplies. The value before it must be complete: `dbname=\` would escape that space and `dbname=`
// would take the setting as its value, so both become `''`, while `a\\` is a finished escaped
// backslash and stays.
TEST(BuildSettingsDSN, SetsTheApplicationNameOnceInEitherForm) {
  struct Case {
    std::string dsn, want;
  } cases[] = {
      // The fetcher's name replaces the DSN's; the rest keeps its value, in
      // key order.
      {"postgres://u@h:5432/db?sslmode=require&application_name=other",
       std::string("postgres://u@h:5432/db?") + kApp + "&sslmode=require"},
      {"postgresql://h/db", std::string("postgresql://h/db?") + kApp},
      {"postgresql://h/db?", std::string("postgresql://h/db?") + kApp},
      // Escapes are written as libpq reads them back: a space stays a space.
      {"postgres://h/db?options=-c%20work_mem%3D1MB&target_session_attrs=any",
       std::string("postgres://h/db?") + kApp +
           "&options=-c%20work_mem%3D1MB&target_session_attrs=any"},
      // libpq reads no fragment: a "#" belongs to the value it stands in.
      {"postgres://h/db?x=1#frag", std::string("postgres://h/db?") + kApp + "&x=1%23frag"},
      {"postgres://u:pw@h#x", std::string("postgres://u:pw@h#x?") + kApp},
      {"host=h user=u", std::string("host=h user=u ") + kApp},
      {"host=h user=u ", std::string("host=h user=u ") + kApp},
      {"", kApp},
      // The appended setting can neither be escaped nor become a value.
      {"host=h dbname=\\", std::string("host=h dbname='' ") + kApp},
      {"host=h dbname=a\\\\", std::string("host=h dbname=a\\\\ ") + kApp},
      {"host=h dbname=", std::string("host=h dbname='' ") + kApp},
      {"host=h dbname = ", std::string("host=h dbname = '' ") + kApp},
      {"host=h dbname=a\\=", std::string("host=h dbname=a\\= ") + kApp},
      // Only the exact lower-case prefixes make a URL.
      {"Postgres://h/db", std::string("Postgres://h/db ") + kApp},
  };
  for (const auto& c : cases) EXPECT_EQ(BuildSettingsDSN(c.dsn), c.want) << c.dsn;
}

// libpq reads the built key=value text as it read the original, with the
// fetcher's application name.
TEST(BuildSettingsDSN, KeyValueTextKeepsItsMeaning) {
  for (std::string dsn : {"host=h dbname=a\\\\", "host=h dbname=", "host=h dbname = ",
                          "host=h dbname=a\\=", "host=h dbname=a\\ ", "host=h dbname=\\ ",
                          "host='a'", "host=h application_name=x", "host='a b' dbname='c\\'d'"}) {
    // The expected side changes the name on the parsed configuration and builds no text, so an
    // error in quoting or appending cannot cancel itself out.
    db::ConnConfig want =
        db::ParseConfig(dsn).WithApplicationName(std::string(kFetcherApplicationName));
    EXPECT_EQ(db::ParseConfig(BuildSettingsDSN(dsn)), want) << dsn;
  }
}

// libpq reads the built URL as it read the original, with the fetcher's
// application name: a "#" or "?" where libpq takes it for a character stays
// one.
TEST(BuildSettingsDSN, URLKeepsItsMeaning) {
  // The marks stand in the host, the database, the password and the query values. In
  // `application_name=y#z` the whole `y#z` is the old name, so a leftover `#z` would make the
  // configurations differ.
  for (std::string dsn :
       {"postgres://u:pw@h#x", "postgres://u:pw@h/db#x",
        "postgres://u:p#w@h:5433/db?sslmode=disable", "postgres://u:p?w@h/db?application_name=x",
        "postgres://h/db?sslmode=disable#x",
        "postgresql://u@h1,h2:5433/db?connect_timeout=3&application_name=y#z"}) {
    db::ConnConfig want =
        db::ParseConfig(dsn).WithApplicationName(std::string(kFetcherApplicationName));
    EXPECT_EQ(db::ParseConfig(BuildSettingsDSN(dsn)), want) << dsn;
  }
}

// The three URLs fail for different reasons: an escape that is not hexadecimal, an escape cut
// short after one digit, and a control character in the path.
TEST(BuildSettingsDSN, RefusesMalformedURLsWithoutQuotingThem) {
  for (std::string dsn :
       {std::string("postgres://u:s3cret@h/db?x=%zz"), std::string("postgres://u:s3cret@h/db?x=%4"),
        std::string("postgres://u:s3cret@h/db\x01")}) {
    // The message itself is examined, so the exception is caught by hand; `ADD_FAILURE` marks the
    // case failed when nothing is thrown.
    try {
      BuildSettingsDSN(dsn);
      ADD_FAILURE() << dsn;
    } catch (const std::exception& e) {
      // `rfind` with position 0 can match at the very start only, which makes this a prefix test.
      EXPECT_EQ(std::string(e.what()).rfind("failed to parse DSN URI: ", 0), 0u) << e.what();
      EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
    }
  }
}

// Empty elements depend on their place: `{,a}` keeps the empty first one, while `{a,}` and `{""}`
// drop an empty last one. A backslash takes the next character literally inside and outside
// quotes, the outer braces may be absent, blanks are kept, and `NULL` is ordinary text.
TEST(ParsePostgresArray, SplitsLikeTheServerWritesArrays) {
  using V = std::vector<std::string>;
  struct Case {
    std::string text;
    V want;
  } cases[] = {
      {"{all}", {"all"}},
      {R"({" a",b})", {" a", "b"}},
      {R"({"a,b"})", {"a,b"}},
      {"{a,}", {"a"}},
      {"{,a}", {"", "a"}},
      {R"({""})", {}},
      {R"({"",a})", {"", "a"}},
      {R"({"a\"b"})", {"a\"b"}},
      {R"({a\,b})", {"a,b"}},
      {"a,b", {"a", "b"}},
      {"{}", {}},
      {"", {}},
      {"{", {}},
      {"{NULL}", {"NULL"}},
      {"{ x , y }", {" x ", " y "}},
      {"{\xc3\xa9t\xc3\xa9}", {"\xc3\xa9t\xc3\xa9"}},
      // A byte that is not UTF-8 reads as the replacement character.
      {"{a\xff}", {"a\xEF\xBF\xBD"}},
      {"{\xc3}", {"\xEF\xBF\xBD"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParsePostgresArray(c.text), c.want) << c.text;
}

// `work_mem` is added before `a`, so the hash has to sort them, and `a` has different current and
// boot values so that exchanging them shows. Other tests rely on the positions: parameter 0 is
// `work_mem`, parameter 1 is `a`, and there is one rule, with line number 1.
Payload Sample() {
  Payload p;
  p.set_version("0.0.1");
  p.mutable_pg_instance()->set_project_id("p1");
  p.mutable_pg_instance()->set_cluster_id("c1");
  auto* g = p.add_gucs();
  g->set_name("work_mem");
  g->set_current_value("4MB");
  g->set_boot_value("4MB");
  g = p.add_gucs();
  g->set_name("a");
  g->set_current_value("x");
  g->set_boot_value("y");
  auto* r = p.add_hba_entries();
  r->set_line_number(1);
  r->set_type("host");
  r->add_database("all");
  r->add_user_name("u");
  r->set_address("127.0.0.1");
  r->set_auth_method("trust");
  return p;
}

// Fixed digests catch a change of the byte stream that comparing two calls would miss. The first
// stream is `work_mem` 00 `4MB` 00 `4MB` ff, 17 bytes.
TEST(ComputeSettingsHash, HashesTheDocumentedByteStream) {
  Payload one;
  auto* g = one.add_gucs();
  g->set_name("work_mem");
  g->set_current_value("4MB");
  g->set_boot_value("4MB");
  EXPECT_EQ(ComputeSettingsHash(&one),
            "4c79c514e0f94daf990615878616e4087e4604d4b2cb09f21a41b4877e3e208c");
  // Parameters sorted by name, then the rule: lists end each element with a
  // comma.
  Payload p = Sample();
  p.mutable_gucs()->DeleteSubrange(0, 1);
  EXPECT_EQ(ComputeSettingsHash(&p),
            "f14eddd277234bcadc4608b7c98456ca5fda411a4ba13ddf6fd0d94490c72944");
}

// The empty text equals the cached hash of a poller that has exported nothing yet, so such a
// payload is then handed over only if the export is forced.
TEST(ComputeSettingsHash, EmptyAndAbsentPayloadsGiveTheEmptyText) {
  EXPECT_EQ(ComputeSettingsHash(nullptr), "");
  Payload empty;
  empty.mutable_pg_instance()->set_project_id("p1");
  EXPECT_EQ(ComputeSettingsHash(&empty), "");
}

TEST(ComputeSettingsHash, IgnoresOrderAndIdentity) {
  Payload base = Sample();
  std::string want = ComputeSettingsHash(&base);
  // Without this check the comparisons below would also hold if every hash were the empty text.
  ASSERT_EQ(want.size(), 64u);

  Payload reordered = Sample();
  reordered.mutable_gucs()->SwapElements(0, 1);
  EXPECT_EQ(ComputeSettingsHash(&reordered), want);
  // The payload's own parameter order is kept.
  EXPECT_EQ(reordered.gucs(0).name(), "a");

  // Pollers do not share their cached hash, so two servers with equal settings and equal hashes do
  // not suppress each other's exports.
  Payload other = Sample();
  other.set_version("9");
  other.mutable_pg_instance()->set_project_id("p2");
  other.mutable_pg_instance()->set_cluster_id("c2");
  other.mutable_pg_instance()->set_node_id("n2");
  other.mutable_pg_instance()->set_group_id("g2");
  other.mutable_pg_instance()->set_type(sentr::model::WYL_MVK);
  EXPECT_EQ(ComputeSettingsHash(&other), want);

  // Rules are sorted by line number, in the payload too.
  Payload rules = Sample();
  auto* r2 = rules.add_hba_entries();
  r2->set_line_number(7);
  // The copy is taken before either payload is hashed, because hashing sorts the rules in place
  // and would hide the swap.
  Payload rules_swapped = rules;
  rules_swapped.mutable_hba_entries()->SwapElements(0, 1);
  EXPECT_EQ(ComputeSettingsHash(&rules_swapped), ComputeSettingsHash(&rules));
  // This has to follow the hash call, which is what puts rule 1 back in front of rule 7.
  EXPECT_EQ(rules_swapped.hba_entries(0).line_number(), 1);
}

TEST(ComputeSettingsHash, ChangesWithEveryField) {
  using Change = std::function<void(Payload&)>;
  // The cases below capture this helper by reference, so it must be declared before them and
  // outlive them.
  auto rule = [](Payload& p) { return p.mutable_hba_entries(0); };
  // The last two cases add blank records, which still count: a blank rule has line number 0, sorts
  // first and adds `0`, eight field ends and a record end; a blank parameter adds 00 00 ff.
  struct Case {
    const char* name;
    Change change;
  } cases[] = {
      {"name", [](Payload& p) { p.mutable_gucs(1)->set_name("b"); }},
      {"current value", [](Payload& p) { p.mutable_gucs(0)->set_current_value("8MB"); }},
      {"boot value", [](Payload& p) { p.mutable_gucs(0)->set_boot_value("8MB"); }},
      {"value moved between fields",
       [](Payload& p) {
         p.mutable_gucs(1)->set_current_value("y");
         p.mutable_gucs(1)->set_boot_value("x");
       }},
      {"line number", [&](Payload& p) { rule(p)->set_line_number(-1); }},
      {"type", [&](Payload& p) { rule(p)->set_type("local"); }},
      {"database", [&](Payload& p) { rule(p)->add_database("x"); }},
      {"databases joined",
       [&](Payload& p) {
         // The letters stay the same, but the list is hashed as `a,ll,` instead of `all,`.
         rule(p)->clear_database();
         rule(p)->add_database("a");
         rule(p)->add_database("ll");
       }},
      {"user", [&](Payload& p) { rule(p)->set_user_name(0, "v"); }},
      {"address", [&](Payload& p) { rule(p)->set_address("::1"); }},
      {"netmask", [&](Payload& p) { rule(p)->set_netmask("255.0.0.0"); }},
      {"method", [&](Payload& p) { rule(p)->set_auth_method("md5"); }},
      {"options", [&](Payload& p) { rule(p)->add_options("map=m"); }},
      {"error", [&](Payload& p) { rule(p)->set_error("bad"); }},
      {"rule added", [](Payload& p) { p.add_hba_entries(); }},
      {"parameter added", [](Payload& p) { p.add_gucs(); }},
  };
  Payload base = Sample();
  std::string want = ComputeSettingsHash(&base);
  for (const auto& c : cases) {
    // A fresh sample for each case keeps the changes from adding up, so a differing hash is due to
    // the named one alone.
    Payload p = Sample();
    c.change(p);
    EXPECT_NE(ComputeSettingsHash(&p), want) << c.name;
  }
  // The list separators keep {a,b} and {ab} apart.
  Payload ab = Sample(), a_b = Sample();
  rule(ab)->set_database(0, "ab");
  rule(a_b)->set_database(0, "a");
  rule(a_b)->add_database("b");
  EXPECT_NE(ComputeSettingsHash(&ab), ComputeSettingsHash(&a_b));
}

// The parameter's name decides, not the look of its value: `cluster_name` keeps a text that reads
// like a password. `primary_conninfo` is masked in both its key=value and URL forms, and an empty
// one stays empty.
TEST(MaskSecrets, MasksConninfoPasswordsAndSecretRuleOptionsOnly) {
  Payload p;
  // Both values get the same text, so comparing them after masking shows that the boot value is
  // masked as well.
  auto guc = [&](std::string name, std::string value) {
    auto* g = p.add_gucs();
    g->set_name(std::move(name));
    g->set_current_value(value);
    g->set_boot_value(value);
  };
  guc("primary_conninfo", "user=postgres password=s3cret host=/run port=5432 sslmode=prefer");
  guc("primary_conninfo", "postgresql://rep:s3cret@h:5432/db?application_name=x");
  guc("primary_conninfo", "");
  guc("cluster_name", "password=notasecret");
  auto* r = p.add_hba_entries();
  // `radiussecrets` holds a list, and the whole of `a,b` gives way to one mask, so the number of
  // secrets does not show either.
  for (const char* o :
       {"ldapserver=ldap.example", "ldapbinddn=cn=admin,dc=example", "ldapbindpasswd=s3cret",
        "radiusservers=r1,r2", "radiussecrets=a,b", "map=m"}) {
    r->add_options(o);
  }
  MaskSecrets(p);
  EXPECT_EQ(p.gucs(0).current_value(),
            "user=postgres password=xxxxx host=/run port=5432 sslmode=prefer");
  EXPECT_EQ(p.gucs(0).boot_value(), p.gucs(0).current_value());
  EXPECT_EQ(p.gucs(1).current_value(), "postgresql://rep:xxxxx@h:5432/db?application_name=x");
  EXPECT_EQ(p.gucs(2).current_value(), "");
  EXPECT_EQ(p.gucs(3).current_value(), "password=notasecret");
  std::vector<std::string> options(r->options().begin(), r->options().end());
  EXPECT_EQ(options,
            (std::vector<std::string>{"ldapserver=ldap.example", "ldapbinddn=cn=admin,dc=example",
                                      "ldapbindpasswd=xxxxx", "radiusservers=r1,r2",
                                      "radiussecrets=xxxxx", "map=m"}));
}

// The intervals are left at the configuration's defaults, which the first planned worker is
// checked against.
config::DBConfig Node(std::string id, std::string dsn, bool enabled) {
  config::DBConfig n;
  n.resource_id = std::move(id);
  n.dsn = std::move(dsn);
  n.settings.enabled = enabled;
  return n;
}

TEST(PlanWorkers, OneWorkerPerEnabledClusterNodeInOrder) {
  // The capture has to exist before `PlanWorkers` runs, since the skipped legacy node is seen in
  // the log alone.
  testing::LogCapture logs;
  config::OnPremConfiguration onprem;
  onprem.databases.push_back(Node("legacy", "host=h", true));
  onprem.databases.push_back(Node("legacy-off", "host=h", false));
  config::ClusterConfig c1;
  c1.resource_id = "c1";
  c1.manager = "patroni";
  // `n2` has a DSN that would be refused if it were enabled, so the plan also shows that disabled
  // nodes are passed over before their DSN is looked at.
  c1.nodes = {Node("n1", "host=a", true), Node("n2", "oracle://u:pw@o/x", false),
              Node("n3", "postgres://b/db", true)};
  // Index 2 is `n3`, which becomes `plan[1]` because `n2` drops out. The clusters are copied into
  // the configuration further down, so these changes must come first.
  c1.nodes[2].settings.poll_interval = std::chrono::seconds(3);
  c1.nodes[2].settings.force_update_interval = Duration::zero();
  config::ClusterConfig c2;
  c2.resource_id = "c2";
  c2.nodes = {Node("n4", "host=c", true)};
  onprem.clusters = {c1, c2};

  auto plan = PlanWorkers("p1", onprem);
  // An assertion that ends the test, as the entries are indexed below.
  ASSERT_EQ(plan.size(), 3u);
  std::vector<std::string> ids;
  for (const auto& w : plan) {
    ids.push_back(w.identity.cluster_id + "/" + w.identity.node_id);
    EXPECT_EQ(w.identity.project_id, "p1");
    EXPECT_EQ(w.identity.group_id, "");
    // Whatever the cluster's manager.
    EXPECT_EQ(w.identity.cluster_type, "SELF_HOSTED_ON_PREM");
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"c1/n1", "c1/n3", "c2/n4"}));
  EXPECT_EQ(plan[0].intervals.interval, std::chrono::minutes(1));
  EXPECT_EQ(plan[0].intervals.force_update_interval, std::chrono::hours(1));
  EXPECT_EQ(plan[1].intervals.interval, std::chrono::seconds(3));
  // An explicit zero must survive and not turn into the default hour, since zero means that
  // exports are not forced.
  EXPECT_EQ(plan[1].intervals.force_update_interval, Duration::zero());
  EXPECT_EQ(plan[1].dsn, "postgres://b/db");
  // The disabled legacy node is left out of the warning.
  EXPECT_EQ(
      logs.Values("legacy onprem topology is not supported for collecting settings", "node_id"),
      (std::vector<std::string>{"legacy"}));
}

// A single unsuitable node makes the whole call throw, so no partial plan comes back.
TEST(PlanWorkers, RefusesNodesWithoutAPostgresDSN) {
  struct Case {
    std::string dsn, want;
  } cases[] = {
      {"oracle://u:s3cret@o:1521/x", "unsupported scheme: oracle, only postgresql is supported"},
      {"mysql://u:s3cret@h/db", "failed to parse scheme from DSN: mysql://u:xxxxx@h/db"},
      {"host=h password=s3cret dbname='x",
       "failed to parse scheme from DSN: host=h password=xxxxx"},
  };
  for (const auto& c : cases) {
    config::OnPremConfiguration onprem;
    config::ClusterConfig cl;
    cl.resource_id = "c";
    cl.nodes = {Node("n", c.dsn, true)};
    onprem.clusters = {cl};
    try {
      PlanWorkers("p", onprem);
      ADD_FAILURE() << c.dsn;
    } catch (const NodeDSNError& e) {
      // The wanted text is a prefix: for the unfinished quote it ends at the masked password and
      // leaves the rest of the phrase open.
      EXPECT_EQ(e.phrase().rfind(c.want, 0), 0u) << e.phrase();
      EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
    }
    // A node that does not collect settings is not checked.
    onprem.clusters[0].nodes[0].settings.enabled = false;
    EXPECT_TRUE(PlanWorkers("p", onprem).empty());
  }
}

}  // namespace
}  // namespace sentrel::settings

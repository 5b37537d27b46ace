// The Postgres configuration rules: the generator's fixed tables and steps,
// the boolean reader, the synchronous standby names, the library and path
// lists, and the authentication file texts.
#include "carried/apis/postgres/pg_configuration.h"

#include <gtest/gtest.h>

namespace sentrel::apis::postgres {
namespace {

// Every other field keeps its default, so mandatory settings and preloaded libraries are off and a
// test sets only what it examines.
ConfigurationInfo Info(int major) {
  ConfigurationInfo info;
  info.major_version = major;
  return info;
}

// The sizes are pinned, so adding or removing a table entry must be matched here.
TEST(PgConfigurationTest, TablesHoldTheirEntries) {
  const auto& s = TqsConfigurationSettings();
  EXPECT_EQ(s.global_default_settings.size(), 22u);
  EXPECT_EQ(s.mandatory_settings.size(), 10u);
  EXPECT_EQ(s.quon_settings.size(), 9u);
  EXPECT_TRUE(s.default_settings.empty());
  EXPECT_EQ(s.mandatory_settings.at("archive_command"),
            "/controller/manager wal-archive --log-destination /controller/log/postgres.json %p");
  EXPECT_EQ(s.mandatory_settings.at("port"), "5432");
  const auto& fixed = FixedConfigurationParameters();
  EXPECT_EQ(fixed.size(), 74u);
  size_t blocked = 0;
  // The comparison yields 0 or 1, so the sum counts the blocked entries: 34 of the 74.
  for (const auto& [k, v] : fixed) blocked += v == "blocked";
  EXPECT_EQ(blocked, 34u);
  EXPECT_EQ(ManagedExtensions().size(), 4u);
}

// Whole maps are compared, so an unset input such as the empty cluster name or the zero apply
// delay must leave no key behind, not even one with an empty value.
TEST(PgConfigurationTest, EmptyInputGivesTheDefaults) {
  PgConfiguration c = CreatePostgresqlConfiguration(Info(16), false);
  ParameterMap want = TqsConfigurationSettings().global_default_settings;
  // The archive mode follows from the archiving and replica flags, both false here, and is
  // therefore added to the expected defaults by hand.
  want["archive_mode"] = "on";
  EXPECT_EQ(c.GetConfigurationParameters(), want);
}

// With mandatory settings on, the operator's 5432 beats the user's 6000 whether or not fixed
// values are preserved. With them off, preserving lets 6000 through, and not preserving drops it,
// which GetConfig reports as "".
TEST(PgConfigurationTest, FixedAndBlockedUserValues) {
  struct Case {
    bool mandatory, preserve;
    std::string port, listen;
  } cases[] = {
      {true, false, "5432", "*"},
      {true, true, "5432", "*"},
      {false, true, "6000", "0.0.0.0"},
      {false, false, "", ""},
  };
  for (const auto& c : cases) {
    // A failure names its row by the two flags as digits, for example "10" for mandatory without
    // preserve.
    SCOPED_TRACE(std::to_string(c.mandatory) + std::to_string(c.preserve));
    ConfigurationInfo info = Info(16);
    info.user_settings = {{"port", "6000"},
                          {"listen_addresses", "0.0.0.0"},
                          {"work_mem", "8MB"},
                          {"archive_mode", "off"}};
    info.including_mandatory = c.mandatory;
    info.preserve_fixed_settings_from_user = c.preserve;
    PgConfiguration pg = CreatePostgresqlConfiguration(info, false);
    EXPECT_EQ(pg.GetConfig("port"), c.port);
    EXPECT_EQ(pg.GetConfig("listen_addresses"), c.listen);
    // This parameter passes through in all four rows, while the user's archive_mode "off" loses in
    // all four, even where fixed values are preserved.
    EXPECT_EQ(pg.GetConfig("work_mem"), "8MB");
    EXPECT_EQ(pg.GetConfig("archive_mode"), "on");
  }
}

// One info is changed step by step and each change stays in force for the later checks, so the
// order of the steps matters.
TEST(PgConfigurationTest, AlterSystemArchiveModeAndQUON) {
  ConfigurationInfo info = Info(16);
  info.including_mandatory = true;
  // Counting the key shows that it is absent on major version 16; GetConfig would return "" for an
  // empty value as well.
  EXPECT_EQ(CreatePostgresqlConfiguration(info, false)
                .GetConfigurationParameters()
                .count("allow_alter_system"),
            0u);
  info.major_version = 17;
  EXPECT_EQ(CreatePostgresqlConfiguration(info, false).GetConfig("allow_alter_system"), "off");
  info.is_alter_system_enabled = true;
  EXPECT_EQ(CreatePostgresqlConfiguration(info, false).GetConfig("allow_alter_system"), "on");

  info.is_replica_cluster = true;
  EXPECT_EQ(CreatePostgresqlConfiguration(info, false).GetConfig("archive_mode"), "always");
  // The replica flag is still set, so this shows that disabled archiving takes precedence over
  // "always".
  info.is_wal_archiving_disabled = true;
  EXPECT_EQ(CreatePostgresqlConfiguration(info, false).GetConfig("archive_mode"), "off");

  // Mandatory settings are on, yet without the edition no QUON setting appears.
  EXPECT_EQ(CreatePostgresqlConfiguration(info, false).GetConfig("vtl_audit"), "");
  PgConfiguration quon = CreatePostgresqlConfiguration(info, true);
  EXPECT_EQ(quon.GetConfig("vtl_audit"), "none");
  EXPECT_EQ(quon.GetConfig("vtl_audit_filename"), "vtl_audit");
  info.vtl_audit_enabled = true;
  EXPECT_EQ(CreatePostgresqlConfiguration(info, true).GetConfig("vtl_audit"), "csv");
  // The edition is available and auditing is enabled, but the QUON settings need the mandatory
  // flag too, so the parameter disappears.
  info.including_mandatory = false;
  EXPECT_EQ(CreatePostgresqlConfiguration(info, true).GetConfig("vtl_audit"), "");
}

TEST(PgConfigurationTest, SynchronousStandbyNames) {
  SynchronousStandbyNamesConfig names{"ANY", 1, {"a", "b"}};
  EXPECT_EQ(names.String(), R"(ANY 1 ("a","b"))");
  // The inner quote is doubled, so x"y is written as "x""y" and cannot end the quoted name early.
  EXPECT_EQ((SynchronousStandbyNamesConfig{"FIRST", 2, {"x\"y"}}.String()), R"(FIRST 2 ("x""y"))");
  EXPECT_EQ(SynchronousStandbyNamesConfig{}.String(), "");
  // A method and a number without names still count as zero, because only the name list is looked
  // at.
  EXPECT_TRUE((SynchronousStandbyNamesConfig{"ANY", 3, {}}.IsZero()));

  ConfigurationInfo info = Info(16);
  info.synchronous_standby_names = names;
  PgConfiguration pg = CreatePostgresqlConfiguration(info, false);
  EXPECT_EQ(pg.GetConfig("synchronous_standby_names"), R"(ANY 1 ("a","b"))");
  // The metadata parameter holds the same configuration as JSON, with the keys and order of
  // kFields, so num_sync appears as "number".
  EXPECT_EQ(pg.GetConfig("tqs.synchronous_standby_names_metadata"),
            R"({"method":"ANY","number":1,"standbyNames":["a","b"]})");
  // Method and number stay set; clearing the names alone must remove both parameters.
  info.synchronous_standby_names.standby_names.clear();
  pg = CreatePostgresqlConfiguration(info, false);
  EXPECT_EQ(pg.GetConfigurationParameters().count("synchronous_standby_names"), 0u);
  EXPECT_EQ(pg.GetConfigurationParameters().count("tqs.synchronous_standby_names_metadata"), 0u);
}

// The slots reach synchronized_standby_slots only in the row with version 17 and a true
// sync_replication_slots. Version 16 leaves it out, and "maybe", which is no Postgres boolean,
// acts like off instead of making the generator throw. In the last row the failover extension's
// own parameter sends the list to pg_failover_slots.standby_slot_names instead.
TEST(PgConfigurationTest, SynchronizedStandbySlots) {
  struct Case {
    int major;
    const char* sync_slots;  // null: unset
    bool failover_slots;
    const char* want_synchronized;
    const char* want_failover;
  } cases[] = {
      {17, "on", false, "s1,s2", ""},
      {16, "on", false, "", ""},
      {17, "maybe", false, "", ""},
      {17, nullptr, true, "", "s1,s2"},
  };
  for (const auto& c : cases) {
    ConfigurationInfo info = Info(c.major);
    info.synchronized_standby_slots = {"s1", "s2"};
    // The pointer is tested because null means that the key is left out, and a std::string must
    // not be assigned from a null pointer.
    if (c.sync_slots) info.user_settings["sync_replication_slots"] = c.sync_slots;
    // The value is irrelevant: a parameter name beginning with the extension's namespace and a dot
    // is enough to mark the extension as used.
    if (c.failover_slots) info.user_settings["pg_failover_slots.synchronize_slot_names"] = "x";
    info.including_shared_preload_libraries = c.failover_slots;
    PgConfiguration pg = CreatePostgresqlConfiguration(info, false);
    EXPECT_EQ(pg.GetConfig("synchronized_standby_slots"), c.want_synchronized);
    EXPECT_EQ(pg.GetConfig("pg_failover_slots.standby_slot_names"), c.want_failover);
    if (c.failover_slots) {
      EXPECT_EQ(pg.GetConfig("shared_preload_libraries"), "pg_failover_slots");
    }
  }
}

TEST(PgConfigurationTest, SharedPreloadLibraries) {
  PgConfiguration pg;
  // An empty name must not even create the key.
  pg.AddSharedPreloadLibrary("");
  EXPECT_TRUE(pg.GetConfigurationParameters().empty());
  pg.OverwriteConfig("shared_preload_libraries", "pg_stat_statements_ext");
  // The longer name already contains this text, so the substring test leaves the value unchanged.
  pg.AddSharedPreloadLibrary("pg_stat_statements");
  EXPECT_EQ(pg.GetConfig("shared_preload_libraries"), "pg_stat_statements_ext");
  pg.AddSharedPreloadLibrary("pgaudit");
  EXPECT_EQ(pg.GetConfig("shared_preload_libraries"), "pg_stat_statements_ext,pgaudit");

  ConfigurationInfo info = Info(16);
  info.including_shared_preload_libraries = true;
  // The blank entry and the repeated a drop out, as does the a in the user's "b,a", which leaves
  // "a,b".
  info.additional_shared_preload_libraries = {"a", "", "a"};
  info.user_settings = {{"shared_preload_libraries", "b,a"}};
  info.preserve_fixed_settings_from_user = true;
  EXPECT_EQ(CreatePostgresqlConfiguration(info, false).GetConfig("shared_preload_libraries"),
            "a,b");

  // Starting afresh drops the library lists and the preserve flag, so what follows comes from the
  // managed extensions alone.
  info = Info(16);
  info.including_shared_preload_libraries = true;
  // As map keys, pg_stat_statements.max sorts before pgaudit.log because '_' precedes 'a'. The
  // expected value has pgaudit first, so the library order does not follow the user's parameters.
  info.user_settings = {{"pg_stat_statements.max", "1000"}, {"pgaudit.log", "all"}};
  EXPECT_EQ(CreatePostgresqlConfiguration(info, false).GetConfig("shared_preload_libraries"),
            "pgaudit,pg_stat_statements");
  // The namespace must be followed directly by a dot, so pgauditx.log does not count for pgaudit.
  EXPECT_FALSE(IsManagedExtensionUsed("pgaudit", {{"pgauditx.log", "all"}}));
  EXPECT_FALSE(IsManagedExtensionUsed("unknown", {{"unknown.x", "1"}}));
}

TEST(PgConfigurationTest, ExtensionPaths) {
  ConfigurationInfo info = Info(16);
  EXPECT_EQ(CreatePostgresqlConfiguration(info, false)
                .GetConfigurationParameters()
                .count("extension_control_path"),
            0u);
  // With both path lists empty, the extension's share and lib directories are used, after the
  // $system and $libdir entries that keep Postgres's own directories searched first.
  info.additional_extensions = {{"foo", {}, {}}};
  PgConfiguration pg = CreatePostgresqlConfiguration(info, false);
  EXPECT_EQ(pg.GetConfig("extension_control_path"), "$system:/extensions/foo/share");
  EXPECT_EQ(pg.GetConfig("dynamic_library_path"), "$libdir:/extensions/foo/lib");

  // Paths are normalized before they are joined to the extension's directory: a//b/./c becomes
  // a/b/c and x/../y becomes y. Naming lib64 replaces the default lib instead of adding to it.
  info.additional_extensions = {{"foo", {"a//b/./c", "x/../y"}, {"lib64"}}};
  // The user's entries come after those of the extensions, and the empty element between the two
  // colons is dropped.
  info.user_settings = {{"extension_control_path", "/x::/y"}};
  pg = CreatePostgresqlConfiguration(info, false);
  EXPECT_EQ(pg.GetConfig("extension_control_path"),
            "$system:/extensions/foo/a/b/c:/extensions/foo/y:/x:/y");
  EXPECT_EQ(pg.GetConfig("dynamic_library_path"), "$libdir:/extensions/foo/lib64");
}

// Delays are rounded down to whole seconds, so 1900 ms gives 1s and -1500 ms gives -2s, not -1s.
// Up to 999999 the number is plain; from 1000000 on it has an exponent but keeps its digits, as in
// 1.234567e+06s.
TEST(PgConfigurationTest, RecoveryMinApplyDelay) {
  struct Case {
    Duration delay;
    const char* text;
  } cases[] = {
      {std::chrono::milliseconds(1900), "1s"},   {std::chrono::milliseconds(-1500), "-2s"},
      {std::chrono::seconds(3600), "3600s"},     {std::chrono::seconds(999999), "999999s"},
      {std::chrono::seconds(1000000), "1e+06s"}, {std::chrono::seconds(1234567), "1.234567e+06s"},
      {std::chrono::seconds(2000000), "2e+06s"},
  };
  for (const auto& c : cases) {
    ConfigurationInfo info = Info(16);
    info.recovery_min_apply_delay = c.delay;
    EXPECT_EQ(CreatePostgresqlConfiguration(info, false).GetConfig("recovery_min_apply_delay"),
              c.text);
  }
}

TEST(PgConfigurationTest, OtherSettings) {
  ConfigurationInfo info = Info(16);
  info.cluster_name = "pg";
  info.temporary_tablespaces = {"t1", "t2"};
  // The cluster name from info must win over the user's value.
  info.user_settings = {{"cluster_name", "user"}};
  PgConfiguration pg = CreatePostgresqlConfiguration(info, false);
  EXPECT_EQ(pg.GetConfig("cluster_name"), "pg");
  EXPECT_EQ(pg.GetConfig("temp_tablespaces"), "t1,t2");
}

TEST(PgConfigurationTest, PostgresBooleans) {
  for (const char* t : {"1", "t", "tr", "tru", "true", "y", "ye", "yes", "on", "YES", "On"})
    EXPECT_TRUE(ParsePostgresConfigBoolean(t)) << t;
  for (const char* f : {"0", "f", "fa", "fal", "fals", "false", "n", "no", "of", "off", "Of", "NO"})
    EXPECT_FALSE(ParsePostgresConfigBoolean(f)) << f;
  // "o" could begin both on and off, so it is refused, while "of" can only mean off. The leading
  // space in " on" is not trimmed, and "yess" runs past a valid text.
  for (const char* bad : {"", "o", " on", "yess", "2"}) {
    try {
      ParsePostgresConfigBoolean(bad);
      // Reached only when nothing was thrown; without it a wrongly accepted text would pass
      // unnoticed.
      ADD_FAILURE() << bad;
    } catch (const PostgresBooleanError& e) {
      EXPECT_EQ(e.what(), std::string("configuration value is not a postgres boolean: ") + bad);
    }
  }
}

TEST(PgConfigurationTest, AuthenticationFiles) {
  // Both HBA texts share this beginning. Postgres uses the first record that matches a connection,
  // so the fixed rules must precede the user's, and the default rule comes last.
  const std::string fixed_hba =
      "\n#\n# FIXED RULES\n#\n\n# Grant local access ('local' user map)\n"
      "local all all peer map=local\n\n"
      "# Require client certificate authentication for the streaming_replica user\n"
      "hostssl postgres streaming_replica all cert map=tqs_streaming_replica\n"
      "hostssl replication streaming_replica all cert map=tqs_streaming_replica\n"
      "hostssl all tqs_pooler_pgbouncer all cert map=tqs_pooler_pgbouncer\n\n"
      "#\n# USER-DEFINED RULES\n#\n\n";
  // An empty LDAP text leaves out the whole section with its heading, and only blank lines remain.
  EXPECT_EQ(RenderHbaConfiguration({{"host a", "host b"}, "", "scram-sha-256"}),
            fixed_hba +
                "\nhost a\nhost b\n\n\n\n#\n# DEFAULT RULES\n#\nhost all all all scram-sha-256\n");
  // Without user rules the user heading stays, and the LDAP section stands between it and the
  // default rule.
  EXPECT_EQ(RenderHbaConfiguration({{}, "host all all 0/0 ldap", "md5"}),
            fixed_hba +
                "\n\n\n#\n# LDAP CONFIGURATION (optional)\n#\nhost all all 0/0 ldap\n"
                "\n\n#\n# DEFAULT RULES\n#\nhost all all all md5\n");
  EXPECT_EQ(RenderIdentConfiguration({"postgres", {"m a b"}}),
            "\n#\n# FIXED RULES\n#\n\n# Grant local access ('local' user map)\n"
            "local postgres postgres\n\n"
            "# Grant streaming_replica access ('tqs_streaming_replica' user map)\n"
            "tqs_streaming_replica streaming_replica streaming_replica\n\n"
            "# Grant tqs_pooler_pgbouncer access ('tqs_pooler_pgbouncer' user map)\n"
            "tqs_pooler_pgbouncer tqs_pooler_pgbouncer tqs_pooler_pgbouncer\n\n"
            "#\n# USER-DEFINED RULES\n#\n\n\nm a b\n");
}

}  // namespace
}  // namespace sentrel::apis::postgres

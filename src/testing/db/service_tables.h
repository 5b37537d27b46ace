// For tests: the tables of the platform's application database
// (`kvo_api_provisioning`) and of the service database (`sentrel`) with the
// columns the repositories read, to be created in a database of a test's
// own. Text columns default to '' so that a test names only what it needs;
// `update_time` defaults to long ago; two cluster states exist (1
// "healthy", 2 "deleting"). Storage-location ids are not unique, so that a
// test can store one id twice.
#pragma once

namespace sentrel::db::servicedb {

inline constexpr const char* kTestTables = R"sql(
  CREATE SCHEMA kvo_api_provisioning;
  CREATE TABLE kvo_api_provisioning.cluster (
    pg_cluster_id text PRIMARY KEY, pg_cluster_name text NOT NULL DEFAULT '',
    project_id text NOT NULL DEFAULT '', region text NOT NULL DEFAULT '',
    provider text NOT NULL DEFAULT '', instance_id text NOT NULL DEFAULT '',
    instance_ram bigint NOT NULL DEFAULT 0, instance_cpu bigint NOT NULL DEFAULT 0,
    instance_type text NOT NULL DEFAULT '', pg_version text NOT NULL DEFAULT '',
    pg_flavor text NOT NULL DEFAULT '', volume_type_id text NOT NULL DEFAULT '',
    volume_properties_id text NOT NULL DEFAULT '', storage_class text NOT NULL DEFAULT '',
    storage_size text NOT NULL DEFAULT '', num_backups integer NOT NULL DEFAULT 0,
    private_networking boolean NOT NULL DEFAULT false, schedule_backup text NOT NULL DEFAULT '',
    source_pg_id text NOT NULL DEFAULT '', replicas integer NOT NULL DEFAULT 0,
    db_name text NOT NULL DEFAULT '', db_port text, db_svc_name text NOT NULL DEFAULT '',
    db_username text NOT NULL DEFAULT '', backup_retention_period text NOT NULL DEFAULT '',
    storage_iops text NOT NULL DEFAULT '', storage_throughput text NOT NULL DEFAULT '',
    nodes integer NOT NULL DEFAULT 0, replica_source_pg_id text NOT NULL DEFAULT '',
    cluster_type text NOT NULL DEFAULT '', image_size text NOT NULL DEFAULT '',
    arch_id text NOT NULL DEFAULT '', update_time timestamptz NOT NULL DEFAULT now() - interval '100 days',
    delete_time timestamptz);
  CREATE TABLE kvo_api_provisioning.mvk_clusters (mvk_id text, name text, group_id text);
  CREATE TABLE kvo_api_provisioning.pg_cluster_states (id integer PRIMARY KEY, name text);
  CREATE TABLE kvo_api_provisioning.pg_clusters_current_states (
    pg_cluster_id text, state_id integer, effective_time timestamptz);
  INSERT INTO kvo_api_provisioning.pg_cluster_states VALUES (1, 'healthy'), (2, 'deleting');
  CREATE SCHEMA sentrel;
  CREATE TABLE sentrel.managed_storage_locations (
    id text NOT NULL DEFAULT gen_random_uuid()::text,
    created_at timestamptz NOT NULL DEFAULT now(),
    project_id text NOT NULL, cloud_provider_id text NOT NULL, region_id text NOT NULL,
    prefix text NOT NULL, storage_location_id text NOT NULL, bucket_name text NOT NULL);
  CREATE TABLE sentrel.projects (
    project_id text UNIQUE NOT NULL, aws_regions text[], aws_services text[]);
)sql";

}  // namespace sentrel::db::servicedb

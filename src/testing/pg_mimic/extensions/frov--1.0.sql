-- Test mimic of the analytics extension: tables made USING frov are heap
-- tables; tests register them, and the catalogs, in the fixture tables.
\echo Use "CREATE EXTENSION frov" to load this file. \quit

GRANT USAGE ON SCHEMA @extschema@ TO PUBLIC;

CREATE ACCESS METHOD frov TYPE TABLE HANDLER heap_tableam_handler;

CREATE TABLE frov.analytics_fixture (
  relid regclass NOT NULL,
  format text,
  snapshot_size bigint,
  total_size bigint,
  replication_status text,
  row_count bigint NOT NULL DEFAULT 0,
  storage_location_name text,
  storage_location_path text,
  catalog_name text,
  catalog_namespace text,
  catalog_table text
);
CREATE TABLE frov.tiered_fixture (
  relid regclass NOT NULL,
  tiered_size bigint,
  untiered_size bigint,
  partition_increment interval,
  retention interval,
  analytics_offload interval,
  replication_enabled boolean NOT NULL DEFAULT false
);
CREATE TABLE frov.catalog_fixture (
  name text NOT NULL,
  type text NOT NULL,
  options jsonb NOT NULL DEFAULT '{}',
  refreshed_at timestamptz,
  status text
);
GRANT SELECT, INSERT, UPDATE, DELETE, TRUNCATE
  ON frov.analytics_fixture, frov.tiered_fixture, frov.catalog_fixture TO @extowner@;
GRANT SELECT ON frov.analytics_fixture, frov.tiered_fixture, frov.catalog_fixture TO PUBLIC;

CREATE FUNCTION frov.list_analytics_tables()
RETURNS TABLE (relid regclass, schema_name name, table_name name, format text,
               object_storage_snapshot_size_bytes bigint, object_storage_total_size_bytes bigint,
               replication_status text, storage_location_name text, storage_location_path text,
               catalog_name text, catalog_namespace text, catalog_table text)
LANGUAGE sql STABLE AS $$
  SELECT f.relid, n.nspname, c.relname, f.format, f.snapshot_size, f.total_size,
         f.replication_status, f.storage_location_name, f.storage_location_path, f.catalog_name,
         f.catalog_namespace, f.catalog_table
  FROM frov.analytics_fixture f
  JOIN pg_catalog.pg_class c ON c.oid = f.relid
  JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
$$;

CREATE FUNCTION frov._get_table_rowcount(table_oid oid) RETURNS bigint
LANGUAGE sql STABLE AS $$
  SELECT f.row_count FROM frov.analytics_fixture f WHERE f.relid::oid = table_oid
$$;

CREATE FUNCTION frov.list_tiered_tables()
RETURNS TABLE (relid regclass, schema_name name, table_name name, tiered_size_bytes bigint,
               untiered_size_bytes bigint, partition_increment interval, retention interval,
               analytics_offload interval, replication_enabled boolean)
LANGUAGE sql STABLE AS $$
  SELECT f.relid, n.nspname, c.relname, f.tiered_size, f.untiered_size, f.partition_increment,
         f.retention, f.analytics_offload, f.replication_enabled
  FROM frov.tiered_fixture f
  JOIN pg_catalog.pg_class c ON c.oid = f.relid
  JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
$$;

CREATE FUNCTION frov.list_catalogs()
RETURNS TABLE (name text, type text, options jsonb, refreshed_at timestamptz, status text)
LANGUAGE sql STABLE AS $$
  SELECT f.name, f.type, f.options, f.refreshed_at, f.status FROM frov.catalog_fixture f
$$;

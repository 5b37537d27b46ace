-- Test mimic of the analytics extension: tables made USING frov are heap
-- tables; tests register them in the fixture tables.
\echo Use "CREATE EXTENSION frov" to load this file. \quit

GRANT USAGE ON SCHEMA @extschema@ TO PUBLIC;

CREATE ACCESS METHOD frov TYPE TABLE HANDLER heap_tableam_handler;

CREATE TABLE frov.analytics_fixture (
  relid regclass NOT NULL,
  format text,
  snapshot_size bigint,
  total_size bigint,
  replication_status text,
  row_count bigint NOT NULL DEFAULT 0
);
CREATE TABLE frov.tiered_fixture (
  relid regclass NOT NULL,
  tiered_size bigint,
  untiered_size bigint
);
GRANT SELECT, INSERT, UPDATE, DELETE, TRUNCATE ON frov.analytics_fixture, frov.tiered_fixture
  TO @extowner@;
GRANT SELECT ON frov.analytics_fixture, frov.tiered_fixture TO PUBLIC;

CREATE FUNCTION frov.list_analytics_tables()
RETURNS TABLE (relid regclass, format text, object_storage_snapshot_size_bytes bigint,
               object_storage_total_size_bytes bigint, replication_status text)
LANGUAGE sql STABLE AS $$
  SELECT f.relid, f.format, f.snapshot_size, f.total_size, f.replication_status
  FROM frov.analytics_fixture f
$$;

CREATE FUNCTION frov._get_table_rowcount(table_oid oid) RETURNS bigint
LANGUAGE sql STABLE AS $$
  SELECT f.row_count FROM frov.analytics_fixture f WHERE f.relid::oid = table_oid
$$;

CREATE FUNCTION frov.list_tiered_tables()
RETURNS TABLE (relid regclass, tiered_size_bytes bigint, untiered_size_bytes bigint)
LANGUAGE sql STABLE AS $$
  SELECT f.relid, f.tiered_size, f.untiered_size FROM frov.tiered_fixture f
$$;

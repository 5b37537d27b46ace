-- Test mimic of the stat-monitor extension: its view, over a fixture table
-- that tests fill (one row per bucket and statement).
\echo Use "CREATE EXTENSION vtl_stat_monitor" to load this file. \quit

CREATE TABLE @extschema@.vtl_stat_monitor_fixture (
  bucket integer NOT NULL,
  bucket_start_time timestamptz NOT NULL,
  bucket_done boolean NOT NULL DEFAULT true,
  queryid bigint NOT NULL,
  query text,
  calls bigint NOT NULL DEFAULT 1,
  min_exec_time double precision NOT NULL DEFAULT 0,
  max_exec_time double precision NOT NULL DEFAULT 0,
  td_calls double precision[] NOT NULL DEFAULT '{}',
  td_means double precision[] NOT NULL DEFAULT '{}',
  relations text[],
  username text,
  datname text
);
GRANT SELECT, INSERT, UPDATE, DELETE, TRUNCATE ON @extschema@.vtl_stat_monitor_fixture TO @extowner@;

CREATE VIEW @extschema@.vtl_stat_monitor AS
  SELECT bucket, bucket_start_time, bucket_done, queryid, query, calls, min_exec_time,
         max_exec_time, td_calls, td_means, relations, username, datname
  FROM @extschema@.vtl_stat_monitor_fixture;
GRANT SELECT ON @extschema@.vtl_stat_monitor TO PUBLIC;

-- The quantile `q` of a bucket's statement latencies (the fixture's
-- max_exec_time, interpolated).
CREATE FUNCTION @extschema@.vtl_stat_monitor_td_quantile(q double precision, bucket_id integer)
RETURNS double precision LANGUAGE sql STABLE AS $$
  SELECT percentile_cont(q) WITHIN GROUP (ORDER BY f.max_exec_time)
  FROM @extschema@.vtl_stat_monitor f WHERE f.bucket = bucket_id
$$;

-- Test mimic of the wait-states extension: the functions the agent calls,
-- over a fixture table that tests fill (one row per sample).
\echo Use "CREATE EXTENSION vtl_wait_states" to load this file. \quit

CREATE TABLE @extschema@.vtl_wait_states_fixture (
  sample_time timestamptz NOT NULL,
  query_id bigint NOT NULL,
  query_start_time timestamptz,
  wait_event text,
  wait_event_type text,
  sampling_interval double precision NOT NULL DEFAULT 1,
  query text,
  dbname text,
  username text
);
GRANT SELECT, INSERT, UPDATE, DELETE, TRUNCATE ON @extschema@.vtl_wait_states_fixture TO @extowner@;

CREATE FUNCTION @extschema@.vtl_wait_states_samples(start_ts timestamptz, end_ts timestamptz)
RETURNS TABLE (sample_time timestamptz, query_id bigint, query_start_time timestamptz,
               wait_event text, wait_event_type text, sampling_interval double precision)
LANGUAGE sql STABLE AS $$
  SELECT f.sample_time, f.query_id, f.query_start_time, f.wait_event, f.wait_event_type,
         f.sampling_interval
  FROM @extschema@.vtl_wait_states_fixture f
  WHERE f.sample_time >= start_ts AND f.sample_time < end_ts
$$;

CREATE FUNCTION @extschema@.vtl_wait_states_queries(start_ts timestamptz, end_ts timestamptz)
RETURNS TABLE (query_id bigint, query text, ref_start_ts timestamptz)
LANGUAGE sql STABLE AS $$
  SELECT f.query_id, f.query, f.sample_time
  FROM @extschema@.vtl_wait_states_fixture f
  WHERE f.sample_time >= start_ts AND f.sample_time < end_ts
$$;

CREATE FUNCTION @extschema@.vtl_wait_states_data(start_ts timestamptz, end_ts timestamptz)
RETURNS TABLE (query_id bigint, dbname text, username text)
LANGUAGE sql STABLE AS $$
  SELECT f.query_id, f.dbname, f.username
  FROM @extschema@.vtl_wait_states_fixture f
  WHERE f.sample_time >= start_ts AND f.sample_time < end_ts
$$;

-- Wait time per wait event between two times, and its share of the total.
CREATE FUNCTION @extschema@.vtl_wait_states_wait_events(start_ts timestamptz, end_ts timestamptz)
RETURNS TABLE (wait_event text, wait_event_type text, wait_time double precision,
               pct_db_time double precision)
LANGUAGE sql STABLE AS $$
  WITH w AS (
    SELECT f.wait_event, f.wait_event_type, sum(f.sampling_interval) AS t
    FROM @extschema@.vtl_wait_states_fixture f
    WHERE f.sample_time >= start_ts AND f.sample_time < end_ts
    GROUP BY f.wait_event, f.wait_event_type)
  SELECT w.wait_event, w.wait_event_type, w.t, 100 * w.t / sum(w.t) OVER () FROM w
$$;

-- The size of the sample directory: a fixed figure for tests.
CREATE FUNCTION @extschema@.vtl_wait_states_directory_size() RETURNS bigint
LANGUAGE sql IMMUTABLE AS $$ SELECT 4096::bigint $$;

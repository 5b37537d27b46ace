-- Test mimic of the recommendation extension: its two functions, over
-- fixture tables that tests fill.
\echo Use "CREATE EXTENSION halvern" to load this file. \quit

CREATE TABLE @extschema@.halvern_index_fixture (
  index text NOT NULL,
  estimated_size_in_bytes bigint NOT NULL DEFAULT 8192,
  estimated_pct_cost_reduction double precision NOT NULL DEFAULT 0,
  total_cost double precision NOT NULL DEFAULT 0,
  abs_benefit double precision NOT NULL DEFAULT 0,
  benefited_queryids bigint[] NOT NULL DEFAULT '{}'
);
CREATE TABLE @extschema@.halvern_statistics_fixture (
  statistics text NOT NULL,
  weight double precision NOT NULL DEFAULT 0,
  benefited_queryids bigint[] NOT NULL DEFAULT '{}'
);
GRANT SELECT, INSERT, UPDATE, DELETE, TRUNCATE ON @extschema@.halvern_index_fixture,
  @extschema@.halvern_statistics_fixture TO @extowner@;

CREATE FUNCTION @extschema@.halvern_index_recommendations(min_benefit integer, max_count integer)
RETURNS TABLE (index text, estimated_size_in_bytes bigint,
               estimated_pct_cost_reduction double precision, total_cost double precision,
               abs_benefit double precision, benefited_queryids bigint[])
LANGUAGE sql STABLE AS $$
  SELECT f.index, f.estimated_size_in_bytes, f.estimated_pct_cost_reduction, f.total_cost,
         f.abs_benefit, f.benefited_queryids
  FROM @extschema@.halvern_index_fixture f
$$;

CREATE FUNCTION @extschema@.halvern_statistics_recommendations()
RETURNS TABLE (statistics text, weight double precision, benefited_queryids bigint[])
LANGUAGE sql STABLE AS $$
  SELECT f.statistics, f.weight, f.benefited_queryids
  FROM @extschema@.halvern_statistics_fixture f
$$;

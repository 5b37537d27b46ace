-- Test mimic of the AI extension: the pipeline metrics view, over a fixture
-- table that tests fill.
\echo Use "CREATE EXTENSION mnex" to load this file. \quit

GRANT USAGE ON SCHEMA @extschema@ TO PUBLIC;

CREATE TABLE mnex.pipeline_metrics_fixture (
  "pipeline" text NOT NULL,
  owner_role text NOT NULL,
  "auto processing" text,
  "Status" text,
  "count(source records)" bigint,
  "count(destination records)" bigint,
  "table: unprocessed rows" bigint,
  collected_at timestamptz
);
GRANT SELECT, INSERT, UPDATE, DELETE, TRUNCATE ON mnex.pipeline_metrics_fixture TO @extowner@;
CREATE VIEW mnex.pipeline_metrics_collection AS SELECT * FROM mnex.pipeline_metrics_fixture;
GRANT SELECT ON mnex.pipeline_metrics_collection TO PUBLIC;

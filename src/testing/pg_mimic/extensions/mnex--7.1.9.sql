-- Test mimic of the AI extension, version 7.1.9: the views and functions
-- the agent reads and calls, over registry and fixture tables that tests
-- fill; no error-log function yet. Later versions are reached through the
-- update scripts (CREATE EXTENSION ... VERSION applies them in turn).
\echo Use "CREATE EXTENSION mnex" to load this file. \quit

GRANT USAGE ON SCHEMA @extschema@ TO PUBLIC;

-- Models: the registry behind the models view, and the hosted models that
-- sync_wyl_models() copies into it (both filled by tests).
CREATE TABLE mnex.model_registry (
  name text PRIMARY KEY,
  provider text NOT NULL,
  functions text[] NOT NULL DEFAULT '{}'
);
CREATE TABLE mnex.hosted_models_fixture (
  name text PRIMARY KEY,
  provider text NOT NULL,
  functions text[] NOT NULL DEFAULT '{}'
);
GRANT SELECT, INSERT, UPDATE, DELETE, TRUNCATE ON mnex.model_registry, mnex.hosted_models_fixture
  TO @extowner@;
-- models_reads counts the statements that read the view (once each, rows
-- or not), so tests can tell a cached answer from a query.
CREATE SEQUENCE mnex.models_reads;
GRANT USAGE, SELECT ON mnex.models_reads TO PUBLIC;
CREATE VIEW mnex.models AS
  SELECT name, provider, functions FROM mnex.model_registry
  WHERE (SELECT nextval('mnex.models_reads')) > 0
  ORDER BY name;
GRANT SELECT ON mnex.models TO PUBLIC;

CREATE FUNCTION mnex.sync_wyl_models() RETURNS integer
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog AS $fn$
DECLARE
  n integer;
BEGIN
  INSERT INTO mnex.model_registry (name, provider, functions)
    SELECT name, provider, functions FROM mnex.hosted_models_fixture
    ON CONFLICT (name) DO UPDATE SET provider = EXCLUDED.provider, functions = EXCLUDED.functions;
  GET DIAGNOSTICS n = ROW_COUNT;
  RETURN n;
END
$fn$;

-- Knowledge bases: the registry, its pipelines and the metrics fixture.
CREATE SEQUENCE mnex.knowledge_base_registry_id_seq;
CREATE TABLE mnex.knowledge_base_registry (
  id bigint PRIMARY KEY DEFAULT nextval('mnex.knowledge_base_registry_id_seq'),
  name text NOT NULL UNIQUE,
  vector_schema text NOT NULL,
  vector_table text NOT NULL,
  vector_key_column text NOT NULL DEFAULT 'id',
  vector_data_column text NOT NULL DEFAULT 'embedding',
  model_name text NOT NULL DEFAULT '',
  distance_operator text NOT NULL DEFAULT 'Cosine',
  vector_index jsonb
);
ALTER SEQUENCE mnex.knowledge_base_registry_id_seq OWNED BY mnex.knowledge_base_registry.id;
CREATE TABLE mnex.knowledge_base_pipeline (
  knowledge_base_id bigint NOT NULL REFERENCES mnex.knowledge_base_registry (id) ON DELETE CASCADE,
  pipeline_name text NOT NULL,
  PRIMARY KEY (knowledge_base_id, pipeline_name)
);
CREATE TABLE mnex.knowledge_base_metrics_fixture (
  name text PRIMARY KEY,
  embeddings bigint
);
GRANT SELECT, INSERT, UPDATE, DELETE, TRUNCATE
  ON mnex.knowledge_base_registry, mnex.knowledge_base_pipeline, mnex.knowledge_base_metrics_fixture
  TO @extowner@;
GRANT USAGE, SELECT, UPDATE ON mnex.knowledge_base_registry_id_seq TO @extowner@;
CREATE VIEW mnex.knowledge_bases AS
  SELECT r.id, r.name, r.vector_schema, r.vector_table, r.vector_key_column,
         r.vector_data_column, r.model_name, r.distance_operator,
         COALESCE(array_agg(kp.pipeline_name ORDER BY kp.pipeline_name)
                    FILTER (WHERE kp.pipeline_name IS NOT NULL), '{}') AS pipeline_names,
         r.vector_index
  FROM mnex.knowledge_base_registry r
  LEFT JOIN mnex.knowledge_base_pipeline kp ON kp.knowledge_base_id = r.id
  GROUP BY r.id
  ORDER BY r.id;
CREATE VIEW mnex.knowledge_base_metrics AS
  SELECT name, embeddings FROM mnex.knowledge_base_metrics_fixture;
GRANT SELECT ON mnex.knowledge_bases, mnex.knowledge_base_metrics TO PUBLIC;

CREATE FUNCTION mnex.delete_knowledge_base(knowledge_base_name text) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog AS $fn$
BEGIN
  DELETE FROM mnex.knowledge_base_registry WHERE name = knowledge_base_name;
  IF NOT FOUND THEN
    RAISE EXCEPTION 'knowledge base "%" does not exist', knowledge_base_name
      USING ERRCODE = 'no_data_found';
  END IF;
  DELETE FROM mnex.knowledge_base_metrics_fixture WHERE name = knowledge_base_name;
END
$fn$;

-- Pipelines: the registry behind pipelines_v6 and the metrics fixture
-- behind pipeline_metrics.
CREATE TABLE mnex.pipeline_registry (
  name text PRIMARY KEY,
  owner_role text NOT NULL,
  source_type text NOT NULL,
  source_schema text,
  source text,
  source_key_column text,
  source_data_column text,
  destination_type text NOT NULL,
  destination_schema text,
  destination text,
  destination_key_column text,
  destination_data_column text,
  steps jsonb[] NOT NULL DEFAULT '{}',
  auto_processing text NOT NULL DEFAULT 'Disabled',
  batch_size integer,
  background_sync_interval interval,
  created_at timestamptz NOT NULL DEFAULT clock_timestamp()
);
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
CREATE TABLE mnex.error_log_fixture (
  pipeline_name text NOT NULL,
  error_message text NOT NULL,
  logged_at timestamptz NOT NULL DEFAULT clock_timestamp()
);
GRANT SELECT, INSERT, UPDATE, DELETE, TRUNCATE
  ON mnex.pipeline_registry, mnex.pipeline_metrics_fixture, mnex.error_log_fixture TO @extowner@;
CREATE VIEW mnex.pipelines_v6 AS
  SELECT name, owner_role, source_type, source_schema, source, source_key_column,
         source_data_column, destination_type, destination_schema, destination,
         destination_key_column, destination_data_column, steps, auto_processing, batch_size,
         background_sync_interval
  FROM mnex.pipeline_registry
  ORDER BY created_at, name;
CREATE VIEW mnex.pipeline_metrics AS SELECT * FROM mnex.pipeline_metrics_fixture;
CREATE VIEW mnex.pipeline_metrics_collection AS SELECT * FROM mnex.pipeline_metrics_fixture;
GRANT SELECT ON mnex.pipelines_v6, mnex.pipeline_metrics, mnex.pipeline_metrics_collection
  TO PUBLIC;

-- The schema and name of a relation, bare or schema-qualified; 42P01 when
-- there is none.
CREATE FUNCTION mnex.resolve_relation_schema(relation_name text,
                                             OUT schema text, OUT relation text)
LANGUAGE plpgsql STABLE AS $fn$
DECLARE
  rel regclass := to_regclass(relation_name);
BEGIN
  IF rel IS NULL THEN
    RAISE EXCEPTION 'relation "%" does not exist', relation_name USING ERRCODE = 'undefined_table';
  END IF;
  SELECT n.nspname, c.relname INTO schema, relation
  FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
  WHERE c.oid = rel;
END
$fn$;

-- The pipeline functions run as their caller, so that the role in effect
-- (SET ROLE) is the one recorded as the owner. Each call of create_pipeline
-- and update_pipeline is logged with its arguments as received.
CREATE TABLE mnex.pipeline_calls_fixture (
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  function text NOT NULL,
  caller text NOT NULL DEFAULT current_user,
  arguments jsonb NOT NULL
);
GRANT SELECT, DELETE, TRUNCATE ON mnex.pipeline_calls_fixture TO @extowner@;
GRANT INSERT ON mnex.pipeline_calls_fixture TO PUBLIC;
GRANT SELECT, INSERT, UPDATE, DELETE ON mnex.pipeline_registry TO PUBLIC;
GRANT SELECT, DELETE ON mnex.knowledge_base_pipeline, mnex.pipeline_metrics_fixture TO PUBLIC;

-- Creates a pipeline owned by the calling role from up to ten steps.
CREATE FUNCTION mnex.create_pipeline(
  name text,
  source text,
  source_data_column text DEFAULT NULL,
  source_key_column text DEFAULT NULL,
  destination text DEFAULT NULL,
  step_1 text DEFAULT NULL,
  step_1_options jsonb DEFAULT NULL,
  step_2 text DEFAULT NULL,
  step_2_options jsonb DEFAULT NULL,
  step_3 text DEFAULT NULL,
  step_3_options jsonb DEFAULT NULL,
  step_4 text DEFAULT NULL,
  step_4_options jsonb DEFAULT NULL,
  step_5 text DEFAULT NULL,
  step_5_options jsonb DEFAULT NULL,
  step_6 text DEFAULT NULL,
  step_6_options jsonb DEFAULT NULL,
  step_7 text DEFAULT NULL,
  step_7_options jsonb DEFAULT NULL,
  step_8 text DEFAULT NULL,
  step_8_options jsonb DEFAULT NULL,
  step_9 text DEFAULT NULL,
  step_9_options jsonb DEFAULT NULL,
  step_10 text DEFAULT NULL,
  step_10_options jsonb DEFAULT NULL
) RETURNS void
-- The caller's search path stays in effect: a bare destination name resolves
-- as the caller would resolve it.
LANGUAGE plpgsql AS $fn$
DECLARE
  docs jsonb[] := '{}';
  owner text := current_user;
  src_schema text;
  src_name text;
  src_type text := 'Table';
  dst_schema text;
  dst_name text;
BEGIN
  INSERT INTO mnex.pipeline_calls_fixture (function, arguments)
  VALUES ('create_pipeline', jsonb_build_object(
    'name', create_pipeline.name, 'source', source, 'source_data_column', source_data_column,
    'source_key_column', source_key_column, 'destination', destination,
    'step_1', step_1, 'step_1_options', step_1_options, 'step_2', step_2,
    'step_2_options', step_2_options, 'step_3', step_3, 'step_3_options', step_3_options,
    'step_4', step_4, 'step_4_options', step_4_options, 'step_5', step_5,
    'step_5_options', step_5_options, 'step_6', step_6, 'step_6_options', step_6_options,
    'step_7', step_7, 'step_7_options', step_7_options, 'step_8', step_8,
    'step_8_options', step_8_options, 'step_9', step_9, 'step_9_options', step_9_options,
    'step_10', step_10, 'step_10_options', step_10_options));
  IF step_1 IS NOT NULL THEN
    docs := docs || jsonb_build_object('operation', step_1, 'options', COALESCE(step_1_options, '{}'::jsonb));
  END IF;
  IF step_2 IS NOT NULL THEN
    docs := docs || jsonb_build_object('operation', step_2, 'options', COALESCE(step_2_options, '{}'::jsonb));
  END IF;
  IF step_3 IS NOT NULL THEN
    docs := docs || jsonb_build_object('operation', step_3, 'options', COALESCE(step_3_options, '{}'::jsonb));
  END IF;
  IF step_4 IS NOT NULL THEN
    docs := docs || jsonb_build_object('operation', step_4, 'options', COALESCE(step_4_options, '{}'::jsonb));
  END IF;
  IF step_5 IS NOT NULL THEN
    docs := docs || jsonb_build_object('operation', step_5, 'options', COALESCE(step_5_options, '{}'::jsonb));
  END IF;
  IF step_6 IS NOT NULL THEN
    docs := docs || jsonb_build_object('operation', step_6, 'options', COALESCE(step_6_options, '{}'::jsonb));
  END IF;
  IF step_7 IS NOT NULL THEN
    docs := docs || jsonb_build_object('operation', step_7, 'options', COALESCE(step_7_options, '{}'::jsonb));
  END IF;
  IF step_8 IS NOT NULL THEN
    docs := docs || jsonb_build_object('operation', step_8, 'options', COALESCE(step_8_options, '{}'::jsonb));
  END IF;
  IF step_9 IS NOT NULL THEN
    docs := docs || jsonb_build_object('operation', step_9, 'options', COALESCE(step_9_options, '{}'::jsonb));
  END IF;
  IF step_10 IS NOT NULL THEN
    docs := docs || jsonb_build_object('operation', step_10, 'options', COALESCE(step_10_options, '{}'::jsonb));
  END IF;
  IF array_length(docs, 1) IS NULL THEN
    RAISE EXCEPTION 'a pipeline needs at least one step' USING ERRCODE = 'invalid_parameter_value';
  END IF;
  IF position('.' IN source) > 0 THEN
    src_schema := split_part(source, '.', 1);
    src_name := substr(source, length(src_schema) + 2);
  ELSE
    src_type := 'Volume';
    src_schema := 'public';
    src_name := source;
  END IF;
  IF destination IS NOT NULL THEN
    SELECT r.schema, r.relation INTO dst_schema, dst_name
    FROM mnex.resolve_relation_schema(destination) r;
  ELSE
    dst_schema := 'public';
    dst_name := create_pipeline.name || '_destination';
  END IF;
  INSERT INTO mnex.pipeline_registry (name, owner_role, source_type, source_schema, source,
      source_key_column, source_data_column, destination_type, destination_schema, destination,
      destination_key_column, destination_data_column, steps)
  VALUES (create_pipeline.name, owner, src_type, src_schema, src_name,
      NULLIF(source_key_column, ''), NULLIF(source_data_column, ''), 'Table', dst_schema,
      dst_name, 'id', 'data', docs);
END
$fn$;

CREATE FUNCTION mnex.update_pipeline(
  name text,
  auto_processing text,
  batch_size integer DEFAULT NULL,
  background_sync_interval text DEFAULT NULL
) RETURNS void
LANGUAGE plpgsql SET search_path = pg_catalog AS $fn$
BEGIN
  INSERT INTO mnex.pipeline_calls_fixture (function, arguments)
  VALUES ('update_pipeline', jsonb_build_object(
    'name', update_pipeline.name, 'auto_processing', auto_processing,
    'batch_size', batch_size, 'background_sync_interval', background_sync_interval));
  IF auto_processing NOT IN ('Disabled', 'Live', 'Background') THEN
    RAISE EXCEPTION 'invalid auto_processing "%"', auto_processing
      USING ERRCODE = 'invalid_parameter_value';
  END IF;
  UPDATE mnex.pipeline_registry p SET
    auto_processing = update_pipeline.auto_processing,
    batch_size = COALESCE(update_pipeline.batch_size, p.batch_size),
    background_sync_interval = COALESCE(
        make_interval(secs => update_pipeline.background_sync_interval::double precision),
        p.background_sync_interval)
  WHERE p.name = update_pipeline.name;
  IF NOT FOUND THEN
    RAISE EXCEPTION 'pipeline "%" does not exist', update_pipeline.name
      USING ERRCODE = 'no_data_found';
  END IF;
END
$fn$;

CREATE FUNCTION mnex.delete_pipeline(pipeline_name text) RETURNS void
LANGUAGE plpgsql SET search_path = pg_catalog AS $fn$
BEGIN
  DELETE FROM mnex.pipeline_registry WHERE name = pipeline_name;
  IF NOT FOUND THEN
    RAISE EXCEPTION 'pipeline "%" does not exist', pipeline_name USING ERRCODE = 'no_data_found';
  END IF;
  DELETE FROM mnex.knowledge_base_pipeline WHERE knowledge_base_pipeline.pipeline_name = delete_pipeline.pipeline_name;
  DELETE FROM mnex.pipeline_metrics_fixture WHERE "pipeline" = pipeline_name;
END
$fn$;

-- The trigger handlers of live and background processing; only their
-- owners matter to the agent.
CREATE FUNCTION mnex.pipeline_background_trigger_handler() RETURNS trigger
LANGUAGE plpgsql AS $fn$ BEGIN RETURN NEW; END $fn$;
CREATE FUNCTION mnex.pipeline_live_trigger_handler() RETURNS trigger
LANGUAGE plpgsql AS $fn$ BEGIN RETURN NEW; END $fn$;

-- Set-up for clusters with the replication extension; nothing to do here.
CREATE FUNCTION mnex.omra_setup() RETURNS void LANGUAGE sql AS $fn$ SELECT $fn$;

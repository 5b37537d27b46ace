-- Test mimic of the replication extension: from 5.4.0 to 6.1.0 only the
-- version functions change.
\echo Use "ALTER EXTENSION omra UPDATE" to load this file. \quit

CREATE OR REPLACE FUNCTION omra.omra_version_num() RETURNS integer LANGUAGE sql IMMUTABLE AS $$ SELECT 60100 $$;
CREATE OR REPLACE FUNCTION omra.omra_version() RETURNS text LANGUAGE sql IMMUTABLE AS $$ SELECT '6.1.0' $$;

-- Test mimic of the AI extension: 7.3.2 adds the error-log function.
\echo Use "ALTER EXTENSION mnex UPDATE" to load this file. \quit

-- The newest error entries of a pipeline, newest first.
CREATE FUNCTION mnex.get_error_logs(p_pipeline_name text, p_limit integer DEFAULT 10)
RETURNS TABLE (error_message text, logged_at timestamptz)
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = pg_catalog AS $fn$
  SELECT e.error_message, e.logged_at FROM mnex.error_log_fixture e
  WHERE e.pipeline_name = p_pipeline_name
  ORDER BY e.logged_at DESC
  LIMIT p_limit
$fn$;

-- Test mimic of the replication extension at 5.4.0: its monitoring views as
-- fixture tables, and its version functions. 6.1.0 is reached through the
-- update script.
\echo Use "CREATE EXTENSION omra" to load this file. \quit

GRANT USAGE ON SCHEMA @extschema@ TO PUBLIC;

CREATE FUNCTION omra.omra_version_num() RETURNS integer LANGUAGE sql IMMUTABLE AS $$ SELECT 50400 $$;
CREATE FUNCTION omra.omra_version() RETURNS text LANGUAGE sql IMMUTABLE AS $$ SELECT '5.4.0' $$;

CREATE TABLE omra.global_locks (lock_type text, local_requested_time timestamptz,
  local_granted_time timestamptz, acquired boolean);
CREATE TABLE omra.node_slots_fixture (slot_name name, slot_type text, node_group_name name,
  origin_name name, target_name name, is_group_slot boolean, is_decoder_slot boolean,
  temporary boolean, active_pid integer, slot_xmin xid, slot_catalog_xmin xid, restart_lsn pg_lsn,
  confirmed_flush_lsn pg_lsn, sent_lag_bytes bigint, write_lag_bytes bigint,
  flush_lag_bytes bigint, replay_lag_bytes bigint, write_lag interval, flush_lag interval,
  replay_lag interval, slot_state text);
CREATE VIEW omra.node_slots AS
  SELECT slot_name, slot_type, node_group_name, origin_name, target_name, is_group_slot,
    is_decoder_slot, temporary, active_pid, slot_xmin AS xmin, slot_catalog_xmin AS catalog_xmin,
    restart_lsn, confirmed_flush_lsn, sent_lag_bytes, write_lag_bytes, flush_lag_bytes,
    replay_lag_bytes, write_lag, flush_lag, replay_lag, slot_state
  FROM omra.node_slots_fixture;
CREATE TABLE omra.stat_raft_state (group_name name, raft_state text, leader_name name,
  is_voting boolean, heartbeat_timeout_ms bigint, heartbeat_elapsed_ms bigint,
  current_term bigint, commit_index bigint, apply_index bigint, last_log_term bigint,
  last_log_index bigint, oldest_log_index bigint, newest_prunable_log_index bigint,
  snapshot_term bigint, snapshot_index bigint, nnodes integer, nvoting_nodes integer);
CREATE TABLE omra.stat_raft_followers_state (group_name name, node_name name,
  sent_commit_index bigint, match_index bigint, last_message_time timestamptz,
  last_heartbeat_send_time timestamptz, last_heartbeat_response_time timestamptz,
  approx_clock_drift_ms bigint);
CREATE TABLE omra.stat_receiver (pid integer, sub_name name, sub_slot_name name,
  origin_name name, source_name name, subscription_mode text, sub_replication_sets text[],
  state text, sub_apply_delay interval, receive_lsn pg_lsn, receive_commit_lsn pg_lsn,
  last_xact_replay_lsn pg_lsn, last_xact_flush_lsn pg_lsn,
  last_xact_replay_timestamp timestamptz);
CREATE TABLE omra.node_replication_rates (peer_node_name name, replay_lag interval,
  replay_lag_bytes bigint, apply_rate bigint, catchup_interval interval);
CREATE TABLE omra.replication_status (origin_name name, target_name name,
  replication_blocked boolean, uptime interval);
CREATE TABLE omra.stat_routing_candidate_state (group_name name, node_name name,
  node_route_fenced boolean, node_route_reads boolean, node_route_writes boolean,
  node_route_priority integer, last_message_time timestamptz);
CREATE TABLE omra.stat_routing_state (group_name name, write_leader text, read_nodes text[],
  read_candidates text[], write_candidates text[]);
CREATE TABLE omra.stat_worker (worker_role text, pid integer, sub_name name,
  worker_start timestamptz, xact_start timestamptz, query_start timestamptz,
  state_change timestamptz, state text, blocked_by_pids integer[], wait_event_type text,
  wait_event text, local_xid xid, local_xmin xid);
CREATE TABLE omra.node_group_routing_summary (node_group_name name, write_lead name);
CREATE TABLE omra.stat_writer (sub_name name, writer_nr integer, pid integer, state text,
  remote_xid xid, remote_commit_lsn pg_lsn, commit_queue_position pg_lsn, nxacts bigint,
  ncommits bigint, naborts bigint, xact_nchanges bigint, streaming_allowed boolean,
  is_streaming boolean, nstream_file bigint, nstream_writer bigint, command_tag text,
  phase_num integer, phase_count integer, phase_tuples_done bigint, phase_tuples_total bigint);
CREATE TABLE omra.local_node_summary (node_name name, node_group_name name,
  node_kind_name text);
CREATE TABLE omra.node_summary (node_name name, node_group_name name, peer_state_name text,
  peer_target_state_name text, node_kind_name text);
CREATE TABLE omra.node_group_summary (node_group_name name, parent_group_name name);
CREATE TABLE omra.group_raft_fixture (node_group_name name, status text, message text);
CREATE FUNCTION omra.monitor_group_raft(node_group_name name, OUT status text, OUT message text)
  RETURNS SETOF record LANGUAGE sql STABLE
  AS $$ SELECT status, message FROM omra.group_raft_fixture f WHERE f.node_group_name = $1 $$;
-- Sequence kinds and replication-set membership, as the AI extension's set-up
-- reads them.
CREATE TABLE omra.sequences (nspname name, relname name, seqkind text);
CREATE TABLE omra.replication_set_table (set_id oid, set_reloid regclass);
GRANT SELECT ON ALL TABLES IN SCHEMA omra TO PUBLIC;
GRANT INSERT, UPDATE, DELETE, TRUNCATE ON ALL TABLES IN SCHEMA omra TO @extowner@;

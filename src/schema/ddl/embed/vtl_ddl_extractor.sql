-- DDL extraction of Oracle schemas for the migration assessment.
--
-- Parameters:
--   1  the output file
--   2  the schema names, comma-separated; a name in double quotes keeps its
--      case (a comma inside the quotes belongs to it, "" stands for one
--      double quote), others are upper-cased; empty: every user that is not
--      an Oracle-maintained or sample schema
--   3  the dependency flag: YES or Y (any case) also extracts the objects of
--      other schemas that the given schemas depend on (only with names)
--
-- The output holds one section per object kind, every statement between
-- "--START_OF_DDL" and "--END_OF_DDL", then the object dependencies between
-- "--START_OF_DEPENDENCIES" and "--END_OF_DEPENDENCIES", one record per line
-- of six double-quoted fields: owner, name, type, referenced owner,
-- referenced name, referenced type. Grants and password verifiers are not
-- extracted. The first SQL error ends the run with exit status 1.
WHENEVER SQLERROR EXIT 1
WHENEVER OSERROR EXIT 1
SET VERIFY OFF
SET FEEDBACK OFF
SET HEADING OFF
SET ECHO OFF
SET PAGESIZE 0
SET LINESIZE 32767
SET LONG 2000000000
SET LONGCHUNKSIZE 32767
SET TRIMSPOOL ON
SET TRIMOUT ON
SET TAB OFF
SET SERVEROUTPUT ON SIZE UNLIMITED FORMAT WRAPPED

-- The parameters are read before substitution is switched off, so that no
-- "&" in the dictionary's texts is ever taken for a variable.
VARIABLE p_schemas VARCHAR2(4000)
VARIABLE p_dependencies VARCHAR2(16)
DEFINE p_out_file = '&1'
BEGIN
  :p_schemas := TRIM('&2');
  :p_dependencies := UPPER(TRIM('&3'));
END;
/
SPOOL "&p_out_file"
SET DEFINE OFF

-- Version check: the script is written for Oracle 11 to 19.
DECLARE
  v_version VARCHAR2(64);
  v_major NUMBER;
BEGIN
  SELECT version INTO v_version FROM v$instance;
  v_major := TO_NUMBER(REGEXP_SUBSTR(v_version, '^[0-9]+'));
  IF v_major < 11 OR v_major > 19 THEN
    DBMS_OUTPUT.PUT_LINE('WARNING: Oracle version ' || v_version ||
                         ' is outside the tested range 11 to 19; continuing.');
  END IF;
END;
/

-- Work tables: the schemas with their validation state, the tables that hold
-- materialised views, and the objects of other schemas depended on.
BEGIN
  FOR t IN (SELECT table_name FROM user_tables
            WHERE table_name IN ('VTL$TMP_CV_TBL11001101', 'VTL$TMP_CV_MW11001101',
                                 'VTL$TMP_DEPEND_TBL11001101')) LOOP
    EXECUTE IMMEDIATE 'TRUNCATE TABLE "' || t.table_name || '"';
    EXECUTE IMMEDIATE 'DROP TABLE "' || t.table_name || '" PURGE';
  END LOOP;
  EXECUTE IMMEDIATE 'CREATE GLOBAL TEMPORARY TABLE VTL$TMP_CV_TBL11001101 ('
    || 'schema_name VARCHAR2(128), status VARCHAR2(32)) ON COMMIT PRESERVE ROWS';
  EXECUTE IMMEDIATE 'CREATE GLOBAL TEMPORARY TABLE VTL$TMP_CV_MW11001101 ('
    || 'owner VARCHAR2(128), name VARCHAR2(128)) ON COMMIT PRESERVE ROWS';
  EXECUTE IMMEDIATE 'CREATE GLOBAL TEMPORARY TABLE VTL$TMP_DEPEND_TBL11001101 ('
    || 'owner VARCHAR2(128), name VARCHAR2(128), object_type VARCHAR2(64)) '
    || 'ON COMMIT PRESERVE ROWS';
END;
/

-- Validation of the requested schemas. States: VALID, SYSTEM (excluded),
-- EMPTY (no objects), NOT_FOUND (no such user), NOT_SUPPORTED (PUBLIC),
-- PG_PREFIX (a name starting with PG_), DEPENDENCY (objects depended on).
DECLARE
  TYPE name_list IS TABLE OF VARCHAR2(128);
  v_excluded CONSTANT name_list := name_list(
    'ANONYMOUS', 'APEX_PUBLIC_USER', 'APEX_030200', 'APEX_040000', 'APEX_040200', 'APPQOSSYS',
    'AUDSYS', 'CTXSYS', 'DMSYS', 'DBSNMP', 'DBSFWUSER', 'DEMO', 'DIP', 'DVF', 'DVSYS',
    'EXFSYS', 'FLOWS_FILES', 'FLOWS_020100', 'GGSYS', 'GSMADMIN_INTERNAL', 'GSMCATUSER',
    'GSMROOTUSER', 'GSMUSER', 'LBACSYS', 'MDDATA', 'MDSYS', 'MGMT_VIEW', 'OJVMSYS', 'OLAPSYS',
    'ORDPLUGINS', 'ORDSYS', 'ORDDATA', 'OUTLN', 'ORACLE_OCM', 'OWBSYS', 'OWBYSS_AUDIT',
    'PDBADMIN', 'PUBLIC', 'RMAN', 'REMOTE_SCHEDULER_AGENT', 'SI_INFORMTN_SCHEMA',
    'SPATIAL_CSW_ADMIN_USR', 'SPATIAL_WFS_ADMIN_USR', 'SQLTXADMIN', 'SQLTXPLAIN', 'SYS$UMF',
    'SYS', 'SYSBACKUP', 'SYSDG', 'SYSKM', 'SYSRAC', 'SYSTEM', 'SYSMAN', 'TSMSYS', 'WKPROXY',
    'WKSYS', 'WK_TEST', 'WMSYS', 'XDB', 'XS$NULL');
  v_part VARCHAR2(4000);
  v_name VARCHAR2(128);
  v_users NUMBER;
  v_objects NUMBER;
  v_valid NUMBER;
  v_empty NUMBER;
  v_public NUMBER;
  v_requested NUMBER;
  v_status VARCHAR2(32);
  v_all BOOLEAN := :p_schemas IS NULL;
  v_list VARCHAR2(4000) := :p_schemas;
  v_pos PLS_INTEGER := 1;

  FUNCTION is_excluded(p_name VARCHAR2) RETURN BOOLEAN IS
  BEGIN
    FOR i IN 1 .. v_excluded.COUNT LOOP
      IF v_excluded(i) = p_name THEN RETURN TRUE; END IF;
    END LOOP;
    RETURN FALSE;
  END;

  -- The next name of the list from v_pos on, trimmed; a comma between
  -- double quotes is part of the name.
  FUNCTION next_part RETURN VARCHAR2 IS
    v_start PLS_INTEGER := v_pos;
    v_quoted BOOLEAN := FALSE;
    v_char VARCHAR2(4 CHAR);
  BEGIN
    WHILE v_pos <= LENGTH(v_list) LOOP
      v_char := SUBSTR(v_list, v_pos, 1);
      v_pos := v_pos + 1;
      IF v_char = '"' THEN
        v_quoted := NOT v_quoted;
      ELSIF v_char = ',' AND NOT v_quoted THEN
        RETURN TRIM(SUBSTR(v_list, v_start, v_pos - 1 - v_start));
      END IF;
    END LOOP;
    RETURN TRIM(SUBSTR(v_list, v_start));
  END;

  FUNCTION classify(p_name VARCHAR2) RETURN VARCHAR2 IS
  BEGIN
    IF p_name = 'PUBLIC' THEN RETURN 'NOT_SUPPORTED'; END IF;
    IF is_excluded(p_name) THEN RETURN 'SYSTEM'; END IF;
    SELECT COUNT(*) INTO v_users FROM dba_users WHERE username = p_name;
    IF v_users = 0 THEN RETURN 'NOT_FOUND'; END IF;
    IF UPPER(p_name) LIKE 'PG\_%' ESCAPE '\' THEN RETURN 'PG_PREFIX'; END IF;
    SELECT COUNT(*) INTO v_objects FROM dba_objects WHERE owner = p_name AND ROWNUM = 1;
    IF v_objects = 0 THEN RETURN 'EMPTY'; END IF;
    RETURN 'VALID';
  END;
BEGIN
  IF v_all THEN
    FOR u IN (SELECT username FROM dba_users ORDER BY username) LOOP
      INSERT INTO VTL$TMP_CV_TBL11001101 (schema_name, status) VALUES (u.username, classify(u.username));
    END LOOP;
  ELSE
    WHILE v_pos <= LENGTH(v_list) LOOP
      v_part := next_part;
      CONTINUE WHEN v_part IS NULL;
      IF LENGTH(v_part) > 2 AND SUBSTR(v_part, 1, 1) = '"' AND SUBSTR(v_part, -1) = '"' THEN
        v_name := REPLACE(SUBSTR(v_part, 2, LENGTH(v_part) - 2), '""', '"');
      ELSE
        v_name := UPPER(v_part);
      END IF;
      v_status := classify(v_name);
      IF v_status = 'PG_PREFIX' THEN
        RAISE_APPLICATION_ERROR(-20003, 'Schema ' || v_name ||
          ' starts with PG_, which PostgreSQL reserves; rename it before extraction');
      END IF;
      INSERT INTO VTL$TMP_CV_TBL11001101 (schema_name, status) VALUES (v_name, v_status);
    END LOOP;
  END IF;
  COMMIT;

  SELECT COUNT(*), NVL(SUM(CASE WHEN status = 'VALID' THEN 1 ELSE 0 END), 0),
         NVL(SUM(CASE WHEN status = 'EMPTY' THEN 1 ELSE 0 END), 0),
         NVL(SUM(CASE WHEN status = 'NOT_SUPPORTED' THEN 1 ELSE 0 END), 0)
    INTO v_requested, v_valid, v_empty, v_public
    FROM VTL$TMP_CV_TBL11001101;
  IF v_valid = 0 THEN
    IF v_public > 0 AND v_public = v_requested THEN
      RAISE_APPLICATION_ERROR(-20005,
        'PUBLIC is not supported for direct extraction; name the schemas to extract');
    ELSIF v_empty > 0 THEN
      RAISE_APPLICATION_ERROR(-20004, 'The requested schemas have no objects to extract');
    ELSE
      RAISE_APPLICATION_ERROR(-20001,
        'No valid schema to extract: the requested schemas are system schemas or were not found');
    END IF;
  END IF;

  -- The tables that hold materialised views.
  INSERT INTO VTL$TMP_CV_MW11001101 (owner, name)
    SELECT m.owner, m.mview_name FROM dba_mviews m
    WHERE m.owner IN (SELECT schema_name FROM VTL$TMP_CV_TBL11001101 WHERE status = 'VALID');

  -- The objects of other schemas that the given schemas depend on.
  IF NOT v_all AND :p_dependencies IN ('YES', 'Y') THEN
    INSERT INTO VTL$TMP_DEPEND_TBL11001101 (owner, name, object_type)
      SELECT DISTINCT d.referenced_owner, d.referenced_name, d.referenced_type
      FROM dba_dependencies d
      WHERE d.owner IN (SELECT schema_name FROM VTL$TMP_CV_TBL11001101 WHERE status = 'VALID')
        AND d.referenced_owner NOT IN (SELECT schema_name FROM VTL$TMP_CV_TBL11001101 WHERE status = 'VALID')
        AND d.referenced_owner IS NOT NULL AND d.referenced_link_name IS NULL
        AND d.referenced_owner <> 'PUBLIC';
    DELETE FROM VTL$TMP_DEPEND_TBL11001101 WHERE owner IN (
    'ANONYMOUS', 'APEX_PUBLIC_USER', 'APEX_030200', 'APEX_040000', 'APEX_040200', 'APPQOSSYS',
    'AUDSYS', 'CTXSYS', 'DMSYS', 'DBSNMP', 'DBSFWUSER', 'DEMO', 'DIP', 'DVF', 'DVSYS',
    'EXFSYS', 'FLOWS_FILES', 'FLOWS_020100', 'GGSYS', 'GSMADMIN_INTERNAL', 'GSMCATUSER',
    'GSMROOTUSER', 'GSMUSER', 'LBACSYS', 'MDDATA', 'MDSYS', 'MGMT_VIEW', 'OJVMSYS', 'OLAPSYS',
    'ORDPLUGINS', 'ORDSYS', 'ORDDATA', 'OUTLN', 'ORACLE_OCM', 'OWBSYS', 'OWBYSS_AUDIT',
    'PDBADMIN', 'PUBLIC', 'RMAN', 'REMOTE_SCHEDULER_AGENT', 'SI_INFORMTN_SCHEMA',
    'SPATIAL_CSW_ADMIN_USR', 'SPATIAL_WFS_ADMIN_USR', 'SQLTXADMIN', 'SQLTXPLAIN', 'SYS$UMF',
    'SYS', 'SYSBACKUP', 'SYSDG', 'SYSKM', 'SYSRAC', 'SYSTEM', 'SYSMAN', 'TSMSYS', 'WKPROXY',
    'WKSYS', 'WK_TEST', 'WMSYS', 'XDB', 'XS$NULL');
    INSERT INTO VTL$TMP_CV_TBL11001101 (schema_name, status)
      SELECT DISTINCT owner, 'DEPENDENCY' FROM VTL$TMP_DEPEND_TBL11001101;
    INSERT INTO VTL$TMP_CV_MW11001101 (owner, name)
      SELECT m.owner, m.mview_name FROM dba_mviews m
      WHERE (m.owner, m.mview_name) IN (SELECT owner, name FROM VTL$TMP_DEPEND_TBL11001101);
  END IF;
  COMMIT;
END;
/

-- The DDL, one section per object kind, for the requested schemas and then,
-- with the dependency flag, for the objects they depend on.
DECLARE
  TYPE section_rec IS RECORD (title VARCHAR2(64), md_type VARCHAR2(64), query VARCHAR2(4000));
  TYPE section_list IS TABLE OF section_rec;
  v_sections section_list := section_list();
  v_major NUMBER;

  -- Tables in exactly one kind: the first of these that fits.
  c_table_kind CONSTANT VARCHAR2(2000) :=
    'CASE WHEN EXISTS (SELECT 1 FROM dba_external_tables e WHERE e.owner = t.owner AND e.table_name = t.table_name) THEN ''EXTERNAL'''
    || ' WHEN t.partitioned = ''YES'' THEN ''PARTITIONED'''
    || ' WHEN TRIM(t.cache) = ''Y'' THEN ''CACHE'''
    || ' WHEN t.cluster_name IS NOT NULL THEN ''CLUSTER'''
    || ' WHEN t.buffer_pool = ''KEEP'' THEN ''KEEP'''
    || ' WHEN t.iot_type = ''IOT'' THEN ''IOT'''
    || ' WHEN t.compression = ''ENABLED'' THEN ''COMPRESSED'''
    || ' ELSE ''TABLE'' END';
  c_tables CONSTANT VARCHAR2(2000) :=
    'SELECT t.owner, t.table_name AS name, ' || c_table_kind || ' AS kind FROM dba_tables t'
    || ' WHERE t.nested = ''NO'' AND t.secondary = ''N'' AND (t.iot_type IS NULL OR t.iot_type = ''IOT'')'
    || ' AND t.table_name NOT LIKE ''BIN$%'' AND t.table_name NOT IN'
    || ' (''VTL$TMP_CV_TBL11001101'', ''VTL$TMP_CV_MW11001101'', ''VTL$TMP_DEPEND_TBL11001101'')'
    || ' AND (t.owner, t.table_name) NOT IN (SELECT owner, name FROM VTL$TMP_CV_MW11001101)';

  PROCEDURE add(p_title VARCHAR2, p_md_type VARCHAR2, p_query VARCHAR2) IS
  BEGIN
    v_sections.EXTEND;
    v_sections(v_sections.COUNT).title := p_title;
    v_sections(v_sections.COUNT).md_type := p_md_type;
    v_sections(v_sections.COUNT).query := p_query;
  END;

  PROCEDURE tables_of(p_title VARCHAR2, p_kind VARCHAR2) IS
  BEGIN
    add(p_title, 'TABLE', 'SELECT owner, name FROM (' || c_tables || ') WHERE kind = ''' || p_kind || '''');
  END;

  -- Writes a CLOB line by line (DBMS_OUTPUT takes at most 32767 bytes a line).
  PROCEDURE emit(p_text CLOB) IS
    v_len PLS_INTEGER := NVL(DBMS_LOB.GETLENGTH(p_text), 0);
    v_pos PLS_INTEGER := 1;
    v_nl PLS_INTEGER;
  BEGIN
    WHILE v_pos <= v_len LOOP
      v_nl := DBMS_LOB.INSTR(p_text, CHR(10), v_pos);
      IF v_nl = 0 THEN v_nl := v_len + 1; END IF;
      WHILE v_nl - v_pos > 8000 LOOP
        DBMS_OUTPUT.PUT_LINE(DBMS_LOB.SUBSTR(p_text, 8000, v_pos));
        v_pos := v_pos + 8000;
      END LOOP;
      DBMS_OUTPUT.PUT_LINE(DBMS_LOB.SUBSTR(p_text, v_nl - v_pos, v_pos));
      v_pos := v_nl + 1;
    END LOOP;
  END;

  FUNCTION without_verifiers(p_ddl CLOB) RETURN CLOB IS
  BEGIN
    -- Users are extracted without their password verifiers.
    RETURN REGEXP_REPLACE(p_ddl, '\s*IDENTIFIED\s+BY\s+VALUES\s+''[^'']*''', '', 1, 0, 'i');
  END;

  PROCEDURE statement(p_md_type VARCHAR2, p_name VARCHAR2, p_owner VARCHAR2) IS
    v_ddl CLOB;
  BEGIN
    IF p_owner IS NULL THEN
      v_ddl := DBMS_METADATA.GET_DDL(p_md_type, p_name);
    ELSE
      v_ddl := DBMS_METADATA.GET_DDL(p_md_type, p_name, p_owner);
    END IF;
    IF p_md_type = 'USER' THEN v_ddl := without_verifiers(v_ddl); END IF;
    DBMS_OUTPUT.PUT_LINE('--START_OF_DDL');
    emit(v_ddl);
    IF p_md_type = 'TABLE' THEN
      BEGIN
        emit(DBMS_METADATA.GET_DEPENDENT_DDL('COMMENT', p_name, p_owner));
      EXCEPTION WHEN OTHERS THEN NULL;  -- ORA-31608: the table has no comments
      END;
    END IF;
    DBMS_OUTPUT.PUT_LINE('--END_OF_DDL');
  EXCEPTION WHEN OTHERS THEN
    DBMS_OUTPUT.PUT_LINE('-- skipped ' || p_md_type || ' ' || p_owner || '.' || p_name || ': ' || SQLERRM);
  END;

  -- Runs every section over the objects that `p_filter` keeps.
  PROCEDURE run_sections(p_heading VARCHAR2, p_filter VARCHAR2) IS
    c SYS_REFCURSOR;
    v_owner VARCHAR2(128);
    v_name VARCHAR2(128);
  BEGIN
    DBMS_OUTPUT.PUT_LINE('-- ' || p_heading);
    FOR i IN 1 .. v_sections.COUNT LOOP
      DBMS_OUTPUT.PUT_LINE('--SECTION ' || v_sections(i).title);
      OPEN c FOR 'SELECT owner, name FROM (' || v_sections(i).query || ') WHERE ' || p_filter
                 || ' ORDER BY owner, name';
      LOOP
        FETCH c INTO v_owner, v_name;
        EXIT WHEN c%NOTFOUND;
        IF v_sections(i).md_type IN ('PROFILE', 'ROLE', 'USER') THEN
          statement(v_sections(i).md_type, v_name, NULL);
        ELSE
          statement(v_sections(i).md_type, v_name, v_owner);
        END IF;
      END LOOP;
      CLOSE c;
    END LOOP;
  END;
BEGIN
  SELECT TO_NUMBER(REGEXP_SUBSTR(version, '^[0-9]+')) INTO v_major FROM v$instance;
  DBMS_METADATA.SET_TRANSFORM_PARAM(DBMS_METADATA.SESSION_TRANSFORM, 'PRETTY', TRUE);
  DBMS_METADATA.SET_TRANSFORM_PARAM(DBMS_METADATA.SESSION_TRANSFORM, 'SQLTERMINATOR', TRUE);
  DBMS_METADATA.SET_TRANSFORM_PARAM(DBMS_METADATA.SESSION_TRANSFORM, 'SEGMENT_ATTRIBUTES', FALSE);
  DBMS_METADATA.SET_TRANSFORM_PARAM(DBMS_METADATA.SESSION_TRANSFORM, 'STORAGE', FALSE);
  DBMS_METADATA.SET_TRANSFORM_PARAM(DBMS_METADATA.SESSION_TRANSFORM, 'TABLESPACE', FALSE);
  DBMS_METADATA.SET_TRANSFORM_PARAM(DBMS_METADATA.SESSION_TRANSFORM, 'CONSTRAINTS', FALSE);
  DBMS_METADATA.SET_TRANSFORM_PARAM(DBMS_METADATA.SESSION_TRANSFORM, 'REF_CONSTRAINTS', FALSE);

  DBMS_OUTPUT.PUT_LINE('-- DDL extracted ' || TO_CHAR(SYSDATE, 'YYYY-MM-DD HH24:MI:SS')
                       || ' from ' || SYS_CONTEXT('USERENV', 'DB_NAME'));

  add('SYNONYMS', 'SYNONYM', 'SELECT owner, synonym_name AS name FROM dba_synonyms');
  add('DATABASE LINKS', 'DB_LINK', 'SELECT owner, db_link AS name FROM dba_db_links');
  add('TYPE SPECIFICATIONS', 'TYPE_SPEC', 'SELECT owner, object_name AS name FROM dba_objects WHERE object_type = ''TYPE''');
  add('TYPE BODIES', 'TYPE_BODY', 'SELECT owner, object_name AS name FROM dba_objects WHERE object_type = ''TYPE BODY''');
  add('SEQUENCES', 'SEQUENCE', 'SELECT sequence_owner AS owner, sequence_name AS name FROM dba_sequences');
  tables_of('TABLES', 'TABLE');
  tables_of('PARTITIONED TABLES', 'PARTITIONED');
  tables_of('CACHE TABLES', 'CACHE');
  tables_of('CLUSTER TABLES', 'CLUSTER');
  tables_of('KEEP TABLES', 'KEEP');
  tables_of('INDEX-ORGANIZED TABLES', 'IOT');
  tables_of('COMPRESSED TABLES', 'COMPRESSED');
  tables_of('EXTERNAL TABLES', 'EXTERNAL');
  add('INDEXES', 'INDEX', 'SELECT owner, index_name AS name FROM dba_indexes WHERE generated = ''N'''
      || ' AND index_type NOT IN (''LOB'', ''IOT - TOP'')'
      || ' AND (owner, index_name) NOT IN (SELECT owner, index_name FROM dba_constraints'
      || ' WHERE index_name IS NOT NULL AND constraint_type IN (''P'', ''U''))'
      || ' AND (table_owner, table_name) NOT IN (SELECT owner, name FROM VTL$TMP_CV_MW11001101)');
  add('PRIMARY KEYS', 'CONSTRAINT', 'SELECT owner, constraint_name AS name FROM dba_constraints WHERE constraint_type = ''P'' AND table_name NOT LIKE ''BIN$%''');
  add('UNIQUE KEYS', 'CONSTRAINT', 'SELECT owner, constraint_name AS name FROM dba_constraints WHERE constraint_type = ''U'' AND table_name NOT LIKE ''BIN$%''');
  add('FOREIGN KEYS', 'REF_CONSTRAINT', 'SELECT owner, constraint_name AS name FROM dba_constraints WHERE constraint_type = ''R'' AND table_name NOT LIKE ''BIN$%''');
  add('CHECK CONSTRAINTS', 'CONSTRAINT', 'SELECT owner, constraint_name AS name FROM dba_constraints WHERE constraint_type = ''C'' AND generated = ''USER NAME'' AND table_name NOT LIKE ''BIN$%''');
  add('VIEWS', 'VIEW', 'SELECT owner, view_name AS name FROM dba_views');
  add('MATERIALIZED VIEWS', 'MATERIALIZED_VIEW', 'SELECT owner, mview_name AS name FROM dba_mviews');
  add('TRIGGERS', 'TRIGGER', 'SELECT owner, trigger_name AS name FROM dba_triggers WHERE trigger_name NOT LIKE ''BIN$%''');
  add('FUNCTIONS', 'FUNCTION', 'SELECT owner, object_name AS name FROM dba_objects WHERE object_type = ''FUNCTION''');
  add('PROCEDURES', 'PROCEDURE', 'SELECT owner, object_name AS name FROM dba_objects WHERE object_type = ''PROCEDURE''');
  add('PACKAGE SPECIFICATIONS', 'PACKAGE_SPEC', 'SELECT owner, object_name AS name FROM dba_objects WHERE object_type = ''PACKAGE''');
  add('PACKAGE BODIES', 'PACKAGE_BODY', 'SELECT owner, object_name AS name FROM dba_objects WHERE object_type = ''PACKAGE BODY''');
  -- Profiles, roles and users have no owner; `owner` carries the user they
  -- belong to for the filter and is not passed on.
  add('PROFILES', 'PROFILE', 'SELECT DISTINCT u.username AS owner, u.profile AS name FROM dba_users u WHERE u.profile <> ''DEFAULT''');
  IF v_major >= 12 THEN
    add('ROLES', 'ROLE', 'SELECT p.grantee AS owner, p.granted_role AS name FROM dba_role_privs p'
        || ' JOIN dba_roles r ON r.role = p.granted_role WHERE r.oracle_maintained = ''N''');
  ELSE
    add('ROLES', 'ROLE', 'SELECT p.grantee AS owner, p.granted_role AS name FROM dba_role_privs p'
        || ' WHERE p.granted_role NOT IN (''CONNECT'', ''RESOURCE'', ''DBA'', ''SELECT_CATALOG_ROLE'','
        || ' ''EXECUTE_CATALOG_ROLE'', ''EXP_FULL_DATABASE'', ''IMP_FULL_DATABASE'')');
  END IF;
  add('USERS', 'USER', 'SELECT username AS owner, username AS name FROM dba_users');

  run_sections('OBJECTS OF THE REQUESTED SCHEMAS',
               'owner IN (SELECT schema_name FROM VTL$TMP_CV_TBL11001101 WHERE status = ''VALID'')');
  FOR d IN (SELECT 1 FROM VTL$TMP_DEPEND_TBL11001101 WHERE ROWNUM = 1) LOOP
    run_sections('OBJECTS THE REQUESTED SCHEMAS DEPEND ON',
                 '(owner, name) IN (SELECT owner, name FROM VTL$TMP_DEPEND_TBL11001101)');
  END LOOP;
END;
/

-- Dependencies: "owner","name","type","referenced owner","referenced name","referenced type".
DECLARE
  PROCEDURE rec(p1 VARCHAR2, p2 VARCHAR2, p3 VARCHAR2, p4 VARCHAR2, p5 VARCHAR2, p6 VARCHAR2) IS
  BEGIN
    DBMS_OUTPUT.PUT_LINE('"' || p1 || '","' || p2 || '","' || p3 || '","' || p4 || '","' || p5
                         || '","' || p6 || '"');
  END;
BEGIN
  DBMS_OUTPUT.PUT_LINE('--START_OF_DEPENDENCIES');
  FOR r IN (
    SELECT d.owner, d.name, d.type, d.referenced_owner, d.referenced_name,
           CASE WHEN (d.referenced_owner, d.referenced_name) IN (SELECT owner, mview_name FROM dba_mviews)
                THEN 'MATERIALIZED VIEW' ELSE d.referenced_type END AS referenced_type
    FROM dba_dependencies d
    WHERE d.owner IN (SELECT schema_name FROM VTL$TMP_CV_TBL11001101 WHERE status = 'VALID')
      AND d.referenced_owner IS NOT NULL AND d.referenced_link_name IS NULL
      AND d.referenced_owner <> 'PUBLIC'
      AND d.referenced_owner NOT IN (
    'ANONYMOUS', 'APEX_PUBLIC_USER', 'APEX_030200', 'APEX_040000', 'APEX_040200', 'APPQOSSYS',
    'AUDSYS', 'CTXSYS', 'DMSYS', 'DBSNMP', 'DBSFWUSER', 'DEMO', 'DIP', 'DVF', 'DVSYS',
    'EXFSYS', 'FLOWS_FILES', 'FLOWS_020100', 'GGSYS', 'GSMADMIN_INTERNAL', 'GSMCATUSER',
    'GSMROOTUSER', 'GSMUSER', 'LBACSYS', 'MDDATA', 'MDSYS', 'MGMT_VIEW', 'OJVMSYS', 'OLAPSYS',
    'ORDPLUGINS', 'ORDSYS', 'ORDDATA', 'OUTLN', 'ORACLE_OCM', 'OWBSYS', 'OWBYSS_AUDIT',
    'PDBADMIN', 'PUBLIC', 'RMAN', 'REMOTE_SCHEDULER_AGENT', 'SI_INFORMTN_SCHEMA',
    'SPATIAL_CSW_ADMIN_USR', 'SPATIAL_WFS_ADMIN_USR', 'SQLTXADMIN', 'SQLTXPLAIN', 'SYS$UMF',
    'SYS', 'SYSBACKUP', 'SYSDG', 'SYSKM', 'SYSRAC', 'SYSTEM', 'SYSMAN', 'TSMSYS', 'WKPROXY',
    'WKSYS', 'WK_TEST', 'WMSYS', 'XDB', 'XS$NULL')
      AND NOT (d.type = 'MATERIALIZED VIEW' AND d.referenced_owner = d.owner
               AND d.referenced_name = d.name AND d.referenced_type IN ('TABLE', 'VIEW'))
    ORDER BY 1, 2, 3, 4, 5) LOOP
    rec(r.owner, r.name, r.type, r.referenced_owner, r.referenced_name, r.referenced_type);
  END LOOP;
  -- Foreign keys towards their child and their parent table, and the child
  -- table towards its parent.
  FOR r IN (
    SELECT c.owner, c.constraint_name, c.table_name, p.owner AS parent_owner, p.table_name AS parent_table
    FROM dba_constraints c
    JOIN dba_constraints p ON p.owner = c.r_owner AND p.constraint_name = c.r_constraint_name
    WHERE c.constraint_type = 'R'
      AND c.owner IN (SELECT schema_name FROM VTL$TMP_CV_TBL11001101 WHERE status = 'VALID')
    ORDER BY 1, 2) LOOP
    rec(r.owner, r.constraint_name, 'CONSTRAINT', r.owner, r.table_name, 'TABLE');
    rec(r.owner, r.constraint_name, 'CONSTRAINT', r.parent_owner, r.parent_table, 'TABLE');
    rec(r.owner, r.table_name, 'TABLE', r.parent_owner, r.parent_table, 'TABLE');
  END LOOP;
  -- Indexes (not those the database generated for keys) towards their table.
  FOR r IN (
    SELECT i.owner, i.index_name, i.table_owner, i.table_name FROM dba_indexes i
    WHERE i.generated = 'N'
      AND i.owner IN (SELECT schema_name FROM VTL$TMP_CV_TBL11001101 WHERE status = 'VALID')
    ORDER BY 1, 2) LOOP
    rec(r.owner, r.index_name, 'INDEX', r.table_owner, r.table_name, 'TABLE');
  END LOOP;
  -- Primary-key, unique and check constraints towards their table.
  FOR r IN (
    SELECT c.owner, c.constraint_name, c.table_name FROM dba_constraints c
    WHERE c.constraint_type IN ('P', 'U', 'C') AND c.table_name NOT LIKE 'BIN$%'
      AND c.owner IN (SELECT schema_name FROM VTL$TMP_CV_TBL11001101 WHERE status = 'VALID')
    ORDER BY 1, 2) LOOP
    rec(r.owner, r.constraint_name, 'CONSTRAINT', r.owner, r.table_name, 'TABLE');
  END LOOP;
  -- Users towards their profile and the roles they were granted.
  FOR r IN (
    SELECT u.username, u.profile FROM dba_users u
    WHERE u.username IN (SELECT schema_name FROM VTL$TMP_CV_TBL11001101 WHERE status = 'VALID')
    ORDER BY 1) LOOP
    rec(r.username, r.username, 'USER', '', r.profile, 'PROFILE');
  END LOOP;
  FOR r IN (
    SELECT p.grantee, p.granted_role FROM dba_role_privs p
    WHERE p.grantee IN (SELECT schema_name FROM VTL$TMP_CV_TBL11001101 WHERE status = 'VALID')
      AND p.granted_role IN (SELECT role FROM dba_roles WHERE role NOT IN (
        SELECT granted_role FROM dba_role_privs WHERE grantee IN ('SYS', 'SYSTEM')))
    ORDER BY 1, 2) LOOP
    rec(r.grantee, r.grantee, 'USER', '', r.granted_role, 'ROLE');
  END LOOP;
  DBMS_OUTPUT.PUT_LINE('--END_OF_DEPENDENCIES');
END;
/

-- Summary.
DECLARE
  PROCEDURE list(p_title VARCHAR2, p_status VARCHAR2) IS
    v_names VARCHAR2(32767);
    v_count NUMBER := 0;
  BEGIN
    FOR s IN (SELECT schema_name FROM VTL$TMP_CV_TBL11001101 WHERE status = p_status ORDER BY 1) LOOP
      v_count := v_count + 1;
      IF LENGTH(v_names) > 30000 THEN
        NULL;
      ELSE
        v_names := v_names || CASE WHEN v_count > 1 THEN ', ' END || s.schema_name;
      END IF;
    END LOOP;
    DBMS_OUTPUT.PUT_LINE('-- ' || p_title || ' (' || v_count || '): ' || v_names);
  END;
BEGIN
  DBMS_OUTPUT.PUT_LINE('-- SUMMARY');
  list('Schemas extracted', 'VALID');
  list('Schemas not found', 'NOT_FOUND');
  list('Schemas without objects', 'EMPTY');
  list('System schemas left out', 'SYSTEM');
  list('Schemas whose dependent objects were extracted', 'DEPENDENCY');
  list('Schemas not supported for direct extraction', 'NOT_SUPPORTED');
  list('Schemas starting with PG_ left out', 'PG_PREFIX');
END;
/
SPOOL OFF

-- The work tables go when the run is over.
TRUNCATE TABLE VTL$TMP_CV_TBL11001101;
TRUNCATE TABLE VTL$TMP_CV_MW11001101;
TRUNCATE TABLE VTL$TMP_DEPEND_TBL11001101;
DROP TABLE VTL$TMP_CV_TBL11001101 PURGE;
DROP TABLE VTL$TMP_CV_MW11001101 PURGE;
DROP TABLE VTL$TMP_DEPEND_TBL11001101 PURGE;
EXIT

-- Checks that the connected user may run the DDL extraction script: read
-- the data dictionary (SELECT_CATALOG_ROLE or SELECT ANY DICTIONARY) and
-- create its work tables (CREATE TABLE). Exits with status 1 otherwise.
WHENEVER SQLERROR EXIT 1
SET SERVEROUTPUT ON
SET FEEDBACK OFF
SET VERIFY OFF
DECLARE
  v_catalog_role NUMBER;
  v_any_dictionary NUMBER;
  v_create_table NUMBER;
BEGIN
  SELECT COUNT(*) INTO v_catalog_role FROM session_roles WHERE role = 'SELECT_CATALOG_ROLE';
  SELECT COUNT(*) INTO v_any_dictionary FROM session_privs WHERE privilege = 'SELECT ANY DICTIONARY';
  SELECT COUNT(*) INTO v_create_table FROM session_privs WHERE privilege = 'CREATE TABLE';
  IF v_catalog_role = 0 AND v_any_dictionary = 0 THEN
    DBMS_OUTPUT.PUT_LINE('Neither SELECT_CATALOG_ROLE nor SELECT ANY DICTIONARY is granted to the current user.');
    RAISE_APPLICATION_ERROR(-20001, 'Required role or privilege missing');
  END IF;
  IF v_create_table = 0 THEN
    DBMS_OUTPUT.PUT_LINE('CREATE TABLE privilege is not granted to the current user.');
    RAISE_APPLICATION_ERROR(-20001, 'Required CREATE TABLE privilege missing');
  END IF;
END;
/
EXIT

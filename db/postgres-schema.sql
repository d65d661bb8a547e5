-- The PostgreSQL database of "BATCH" (made by postgres-database.sql): the
-- member table and its history, as schema.sql has them for SQLite. Run with
-- psql -d batch -f db/postgres-schema.sql; running it again keeps what is
-- there.
CREATE TABLE IF NOT EXISTS batch1 (
  code TEXT,
  byear TEXT,
  bmonth TEXT,
  btime TEXT,
  fname TEXT,
  mname TEXT,
  lname TEXT,
  address TEXT,
  city TEXT,
  pin TEXT,
  phoner TEXT,
  phoneo TEXT,
  email TEXT,
  project TEXT
);
-- The update's and the insert's key, the three names, compared exactly.
CREATE INDEX IF NOT EXISTS batch1_fname ON batch1 (fname);
CREATE INDEX IF NOT EXISTS batch1_lname ON batch1 (lname);
CREATE INDEX IF NOT EXISTS batch1_batch ON batch1 (byear, bmonth, btime);

-- The marks of the writes that the site sends as one statement, one round
-- trip, in a transaction of its own (the update form's rewrite): each
-- records its call's token here, a row for each member it changed, in
-- that transaction. When the connection goes before the answer, the
-- statement runs again with the same token: a token already here (or still
-- being written) is refused as a duplicate, so that the run again keeps
-- nothing, and the rows marked tell what the first run changed. `at` is
-- the server's time of the transaction; the site deletes marks older than
-- a minute beyond a call's wait as it goes.
CREATE TABLE IF NOT EXISTS write_mark (
  token TEXT COLLATE "C" NOT NULL,
  n BIGINT NOT NULL,
  at TIMESTAMPTZ NOT NULL DEFAULT now(),
  PRIMARY KEY (token, n)
);
-- A table made before `at` gets it (quietly where it is there already).
SET client_min_messages = warning;
ALTER TABLE write_mark ADD COLUMN IF NOT EXISTS at TIMESTAMPTZ NOT NULL DEFAULT now();
RESET client_min_messages;
CREATE INDEX IF NOT EXISTS write_mark_at ON write_mark (at);

-- The number of members, for the desk's count of everyone: the sum of n,
-- kept by the triggers below whoever writes (the site, psql, COPY), one row
-- a statement that adds or removes members (+ or - how many). Rows are only
-- ever added by writers, so concurrent writers never wait on one another
-- nor fail to serialize over it; the desk folds them into one now and then
-- (kit/desk_statements.h).
CREATE TABLE IF NOT EXISTS batch1_count (n BIGINT NOT NULL);
CREATE OR REPLACE FUNCTION batch1_count_added() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  INSERT INTO batch1_count (n) SELECT COUNT(*) FROM added HAVING COUNT(*) > 0;
  RETURN NULL;
END
$$;
CREATE OR REPLACE FUNCTION batch1_count_removed() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  INSERT INTO batch1_count (n) SELECT -COUNT(*) FROM removed HAVING COUNT(*) > 0;
  RETURN NULL;
END
$$;
-- TRUNCATE, not DELETE: it waits for a fold under way and removes its row
-- too, which a DELETE begun before the fold's commit would not see.
CREATE OR REPLACE FUNCTION batch1_count_emptied() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  TRUNCATE batch1_count;
  RETURN NULL;
END
$$;
-- Where a trigger is missing (a database made before, or one dropped), the
-- count is made again from the table, writers held off meanwhile.
DO $$
BEGIN
  IF (SELECT COUNT(*) FROM pg_trigger WHERE tgrelid = 'batch1'::regclass AND tgname IN
        ('batch1_count_added', 'batch1_count_removed', 'batch1_count_emptied')) < 3 THEN
    LOCK TABLE batch1 IN SHARE ROW EXCLUSIVE MODE;
    TRUNCATE batch1_count;
    INSERT INTO batch1_count (n) SELECT COUNT(*) FROM batch1;
    CREATE OR REPLACE TRIGGER batch1_count_added AFTER INSERT ON batch1
      REFERENCING NEW TABLE AS added FOR EACH STATEMENT EXECUTE FUNCTION batch1_count_added();
    CREATE OR REPLACE TRIGGER batch1_count_removed AFTER DELETE ON batch1
      REFERENCING OLD TABLE AS removed FOR EACH STATEMENT EXECUTE FUNCTION batch1_count_removed();
    CREATE OR REPLACE TRIGGER batch1_count_emptied AFTER TRUNCATE ON batch1
      FOR EACH STATEMENT EXECUTE FUNCTION batch1_count_emptied();
  END IF;
END
$$;
-- What the searches compare letter case aside is indexed by
-- postgres-letters.sql, run after this file.

-- The history: every change of batch1, written by the trigger below in the
-- same transaction as the change, whoever makes it (see schema.sql). The
-- site opens its change set by inserting a row into history_open, which is
-- never stored: its trigger keeps who and what kind in settings local to
-- the transaction, so that concurrent serializable transactions read no
-- table in common and never conflict over the history.
CREATE TABLE IF NOT EXISTS history_set (
  id BIGSERIAL PRIMARY KEY,
  at TEXT NOT NULL,    -- UTC, 'YYYY-MM-DD HH:MM:SS.SSS'
  who TEXT NOT NULL,
  kind TEXT NOT NULL,  -- save, delete, update, insert, undo, outside, prune
  undoes TEXT,         -- an undo's: the id of the set it takes back
  note TEXT
);
CREATE INDEX IF NOT EXISTS history_set_at ON history_set (at);
CREATE TABLE IF NOT EXISTS history_entry (
  id BIGSERIAL PRIMARY KEY,
  set_id BIGINT NOT NULL,
  kind TEXT NOT NULL,  -- added, changed, renamed, deleted, restored
  b_code TEXT,
  b_byear TEXT,
  b_bmonth TEXT,
  b_btime TEXT,
  b_fname TEXT,
  b_mname TEXT,
  b_lname TEXT,
  b_address TEXT,
  b_city TEXT,
  b_pin TEXT,
  b_phoner TEXT,
  b_phoneo TEXT,
  b_email TEXT,
  b_project TEXT,
  a_code TEXT,
  a_byear TEXT,
  a_bmonth TEXT,
  a_btime TEXT,
  a_fname TEXT,
  a_mname TEXT,
  a_lname TEXT,
  a_address TEXT,
  a_city TEXT,
  a_pin TEXT,
  a_phoner TEXT,
  a_phoneo TEXT,
  a_email TEXT,
  a_project TEXT
);
CREATE INDEX IF NOT EXISTS history_entry_set ON history_entry (set_id);
CREATE INDEX IF NOT EXISTS history_entry_before ON history_entry (b_lname, b_fname);
CREATE INDEX IF NOT EXISTS history_entry_after ON history_entry (a_lname, a_fname);
CREATE TABLE IF NOT EXISTS history_open (
  who TEXT,
  kind TEXT,
  undoes TEXT,
  set_id BIGINT
);

CREATE OR REPLACE FUNCTION history_open_set() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  PERFORM set_config('batch.set_who', COALESCE(NEW.who, ''), true),
          set_config('batch.set_kind', COALESCE(NEW.kind, ''), true),
          set_config('batch.set_undoes', COALESCE(NEW.undoes, ''), true),
          set_config('batch.set_id', '', true);
  RETURN NULL;
END
$$;
CREATE OR REPLACE TRIGGER history_open_set BEFORE INSERT ON history_open
  FOR EACH ROW EXECUTE FUNCTION history_open_set();

CREATE OR REPLACE FUNCTION history_record() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
  set_id BIGINT := NULLIF(current_setting('batch.set_id', true), '')::BIGINT;
  set_kind TEXT := NULLIF(current_setting('batch.set_kind', true), '');
BEGIN
  IF TG_OP = 'UPDATE' AND OLD IS NOT DISTINCT FROM NEW THEN
    RETURN NULL;
  END IF;
  IF set_id IS NULL THEN
    -- The set's first entry; with no set open, a change made outside the
    -- site: one set for the transaction.
    INSERT INTO history_set (at, who, kind, undoes)
      VALUES (to_char(clock_timestamp() AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.MS'),
              COALESCE(NULLIF(current_setting('batch.set_who', true), ''),
                       'outside the site (' || session_user || ')'),
              COALESCE(set_kind, 'outside'),
              NULLIF(current_setting('batch.set_undoes', true), ''))
      RETURNING id INTO set_id;
    PERFORM set_config('batch.set_id', set_id::TEXT, true);
  END IF;
  IF TG_OP = 'INSERT' THEN
    INSERT INTO history_entry (set_id, kind,
        a_code, a_byear, a_bmonth, a_btime, a_fname, a_mname, a_lname, a_address, a_city,
        a_pin, a_phoner, a_phoneo, a_email, a_project)
      VALUES (set_id, CASE WHEN set_kind = 'undo' THEN 'restored' ELSE 'added' END,
        NEW.code, NEW.byear, NEW.bmonth, NEW.btime, NEW.fname, NEW.mname, NEW.lname,
        NEW.address, NEW.city, NEW.pin, NEW.phoner, NEW.phoneo, NEW.email, NEW.project);
  ELSIF TG_OP = 'DELETE' THEN
    INSERT INTO history_entry (set_id, kind,
        b_code, b_byear, b_bmonth, b_btime, b_fname, b_mname, b_lname, b_address, b_city,
        b_pin, b_phoner, b_phoneo, b_email, b_project)
      VALUES (set_id, 'deleted',
        OLD.code, OLD.byear, OLD.bmonth, OLD.btime, OLD.fname, OLD.mname, OLD.lname,
        OLD.address, OLD.city, OLD.pin, OLD.phoner, OLD.phoneo, OLD.email, OLD.project);
  ELSE
    INSERT INTO history_entry (set_id, kind,
        b_code, b_byear, b_bmonth, b_btime, b_fname, b_mname, b_lname, b_address, b_city,
        b_pin, b_phoner, b_phoneo, b_email, b_project,
        a_code, a_byear, a_bmonth, a_btime, a_fname, a_mname, a_lname, a_address, a_city,
        a_pin, a_phoner, a_phoneo, a_email, a_project)
      VALUES (set_id,
        CASE WHEN (OLD.fname, OLD.mname, OLD.lname) IS NOT DISTINCT FROM
                  (NEW.fname, NEW.mname, NEW.lname) THEN 'changed' ELSE 'renamed' END,
        OLD.code, OLD.byear, OLD.bmonth, OLD.btime, OLD.fname, OLD.mname, OLD.lname,
        OLD.address, OLD.city, OLD.pin, OLD.phoner, OLD.phoneo, OLD.email, OLD.project,
        NEW.code, NEW.byear, NEW.bmonth, NEW.btime, NEW.fname, NEW.mname, NEW.lname,
        NEW.address, NEW.city, NEW.pin, NEW.phoner, NEW.phoneo, NEW.email, NEW.project);
  END IF;
  RETURN NULL;
END
$$;
CREATE OR REPLACE TRIGGER history_record AFTER INSERT OR UPDATE OR DELETE ON batch1
  FOR EACH ROW EXECUTE FUNCTION history_record();

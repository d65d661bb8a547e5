-- The SQLite database of "BATCH", for Debian's sqlite3 shell: the member
-- table and its history. PostgreSQL's is postgres-schema.sql.
-- The member table: fourteen text columns in table order.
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
-- The desk's order begins with the three names: in this index's order
-- SQLite sorts only the rows that tie on them and stops at a page's end
-- (with the first name alone its sorter reads the whole table first).
CREATE INDEX IF NOT EXISTS batch1_names ON batch1 (fname, mname, lname);
-- What the searches compare letter case aside, in capitals (kit/letters.h):
-- the names, the city and the batch. upper() raises "a" to "z" alone, so
-- each index also holds what is left of the value once the ASCII letters,
-- digits and common marks are trimmed from its ends: empty for a value of
-- ASCII alone, found by upper(), while the few others are looked at in
-- capitals.
-- The searches write these very expressions. Running this file again on a
-- database made before adds them (its batch1_upper_fname, _lname and _city
-- are no longer used and may be dropped).
CREATE INDEX IF NOT EXISTS batch1_ascii_fname ON batch1 (trim(fname, ' !"#$%&''()*+,-./0123456789:<=>@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_abcdefghijklmnopqrstuvwxyz|~'), upper(fname));
CREATE INDEX IF NOT EXISTS batch1_ascii_lname ON batch1 (trim(lname, ' !"#$%&''()*+,-./0123456789:<=>@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_abcdefghijklmnopqrstuvwxyz|~'), upper(lname));
CREATE INDEX IF NOT EXISTS batch1_ascii_city ON batch1 (trim(city, ' !"#$%&''()*+,-./0123456789:<=>@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_abcdefghijklmnopqrstuvwxyz|~'), upper(city));
CREATE INDEX IF NOT EXISTS batch1_upper_batch ON batch1 (byear, upper(bmonth), upper(btime));
CREATE INDEX IF NOT EXISTS batch1_wide_bmonth ON batch1 (byear, trim(bmonth, ' !"#$%&''()*+,-./0123456789:<=>@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_abcdefghijklmnopqrstuvwxyz|~'));
CREATE INDEX IF NOT EXISTS batch1_wide_btime ON batch1 (byear, trim(btime, ' !"#$%&''()*+,-./0123456789:<=>@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_abcdefghijklmnopqrstuvwxyz|~'));

-- The desk's search for part of a value (kit/letters.h): an index of every
-- three characters of each value, letter case aside (SQLite's FTS5 with its
-- trigram tokenizer), from which the desk takes the few rows to look at in
-- capitals. The tokenizer folds letter case by its own tables, which the
-- desk trusts for ASCII alone. The characters beyond ASCII whose capitals
-- hold ASCII letters ("ß" is "SS", the dotless "ı" "I", the ligatures) give
-- a value ASCII parts in capitals that the index does not hold: the rows
-- with one of them are listed apart (batch1_beyond) and the desk looks at
-- them too. The triggers below keep the index, whoever writes. They are
-- kept small: the SQLite ODBC driver prepares a write statement anew at
-- each execution, and with it every trigger it fires.
-- The link is the row's rowid, which VACUUM keeps for a table with an
-- index (batch1 has several).
CREATE VIRTUAL TABLE IF NOT EXISTS batch1_text USING fts5(code, byear, bmonth, btime, fname, mname, lname, address, city, pin, phoner, phoneo, email, project,
  content='', tokenize='trigram case_sensitive 0');
CREATE INDEX IF NOT EXISTS batch1_beyond ON batch1 (fname)
  WHERE coalesce(code,'')||coalesce(byear,'')||coalesce(bmonth,'')||coalesce(btime,'')||coalesce(fname,'')||coalesce(mname,'')||coalesce(lname,'')||coalesce(address,'')||coalesce(city,'')||coalesce(pin,'')||coalesce(phoner,'')||coalesce(phoneo,'')||coalesce(email,'')||coalesce(project,'') GLOB '*[ßıŉſǰẖẗẘẙẚﬀﬁﬂﬃﬄﬅﬆ]*';
CREATE TRIGGER IF NOT EXISTS batch1_text_added AFTER INSERT ON batch1
BEGIN
  INSERT INTO batch1_text (rowid, code, byear, bmonth, btime, fname, mname, lname, address, city, pin, phoner, phoneo, email, project)
    VALUES (NEW.rowid, NEW.code, NEW.byear, NEW.bmonth, NEW.btime, NEW.fname, NEW.mname, NEW.lname, NEW.address, NEW.city, NEW.pin, NEW.phoner, NEW.phoneo, NEW.email, NEW.project);
END;
-- A contentless index forgets a row only when given what it indexed.
CREATE TRIGGER IF NOT EXISTS batch1_text_deleted AFTER DELETE ON batch1
BEGIN
  INSERT INTO batch1_text (batch1_text, rowid, code, byear, bmonth, btime, fname, mname, lname, address, city, pin, phoner, phoneo, email, project)
    VALUES ('delete', OLD.rowid, OLD.code, OLD.byear, OLD.bmonth, OLD.btime, OLD.fname, OLD.mname, OLD.lname, OLD.address, OLD.city, OLD.pin, OLD.phoner, OLD.phoneo, OLD.email, OLD.project);
END;
CREATE TRIGGER IF NOT EXISTS batch1_text_changed AFTER UPDATE ON batch1
WHEN OLD.rowid IS NOT NEW.rowid OR
  OLD.code IS NOT NEW.code OR
  OLD.byear IS NOT NEW.byear OR
  OLD.bmonth IS NOT NEW.bmonth OR
  OLD.btime IS NOT NEW.btime OR
  OLD.fname IS NOT NEW.fname OR
  OLD.mname IS NOT NEW.mname OR
  OLD.lname IS NOT NEW.lname OR
  OLD.address IS NOT NEW.address OR
  OLD.city IS NOT NEW.city OR
  OLD.pin IS NOT NEW.pin OR
  OLD.phoner IS NOT NEW.phoner OR
  OLD.phoneo IS NOT NEW.phoneo OR
  OLD.email IS NOT NEW.email OR
  OLD.project IS NOT NEW.project
BEGIN
  INSERT INTO batch1_text (batch1_text, rowid, code, byear, bmonth, btime, fname, mname, lname, address, city, pin, phoner, phoneo, email, project)
    VALUES ('delete', OLD.rowid, OLD.code, OLD.byear, OLD.bmonth, OLD.btime, OLD.fname, OLD.mname, OLD.lname, OLD.address, OLD.city, OLD.pin, OLD.phoner, OLD.phoneo, OLD.email, OLD.project);
  INSERT INTO batch1_text (rowid, code, byear, bmonth, btime, fname, mname, lname, address, city, pin, phoner, phoneo, email, project)
    VALUES (NEW.rowid, NEW.code, NEW.byear, NEW.bmonth, NEW.btime, NEW.fname, NEW.mname, NEW.lname, NEW.address, NEW.city, NEW.pin, NEW.phoner, NEW.phoneo, NEW.email, NEW.project);
END;
-- A database made before the index: its rows, once (those not yet in it).
INSERT INTO batch1_text (rowid, code, byear, bmonth, btime, fname, mname, lname, address, city, pin, phoner, phoneo, email, project)
  SELECT rowid, code, byear, bmonth, btime, fname, mname, lname, address, city, pin, phoner, phoneo, email, project FROM batch1 WHERE rowid NOT IN (SELECT id FROM batch1_text_docsize);

-- The history: every change of batch1, written by the triggers below in the
-- same transaction as the change, whoever makes it. A change set is one
-- save, delete, insert, update, import or undo of the site, or one
-- statement run outside it (sqlite3, psql); an entry is one row changed,
-- with the whole record before and after. The site opens a set by a row in
-- history_open (who, what kind) and deletes it in the same transaction;
-- SQLite has one writer at a time, so an open row is the writer's own.
-- PostgreSQL's own set-up is postgres-schema.sql.
CREATE TABLE IF NOT EXISTS history_set (
  id INTEGER PRIMARY KEY,
  at TEXT NOT NULL,    -- UTC, 'YYYY-MM-DD HH:MM:SS.SSS'
  who TEXT NOT NULL,
  kind TEXT NOT NULL,  -- save, delete, update, insert, undo, outside, prune
  undoes TEXT,         -- an undo's: the id of the set it takes back
  note TEXT
);
CREATE INDEX IF NOT EXISTS history_set_at ON history_set (at);
CREATE TABLE IF NOT EXISTS history_entry (
  id INTEGER PRIMARY KEY,
  set_id INTEGER NOT NULL,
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
  set_id INTEGER
);
CREATE TRIGGER IF NOT EXISTS history_added AFTER INSERT ON batch1
BEGIN
  -- No change set open: a change made outside the site, one set for each
  -- statement (whose rows all share SQLite's 'now').
  INSERT INTO history_set (at, who, kind)
    SELECT strftime('%Y-%m-%d %H:%M:%f', 'now'), 'outside the site', 'outside'
    WHERE NOT EXISTS (SELECT 1 FROM history_open)
      AND NOT EXISTS (SELECT 1 FROM history_set
                      WHERE id = (SELECT MAX(id) FROM history_set)
                        AND kind = 'outside' AND at = strftime('%Y-%m-%d %H:%M:%f', 'now'));
  -- The site's set, made with its first entry.
  INSERT INTO history_set (at, who, kind, undoes)
    SELECT strftime('%Y-%m-%d %H:%M:%f', 'now'), who, kind, undoes FROM history_open WHERE set_id IS NULL;
  UPDATE history_open SET set_id = (SELECT MAX(id) FROM history_set) WHERE set_id IS NULL;
  INSERT INTO history_entry (set_id, kind,
      a_code, a_byear, a_bmonth, a_btime, a_fname, a_mname, a_lname, a_address, a_city,
      a_pin, a_phoner, a_phoneo, a_email, a_project)
    VALUES (COALESCE((SELECT set_id FROM history_open), (SELECT MAX(id) FROM history_set)),
      CASE WHEN (SELECT kind FROM history_open) = 'undo' THEN 'restored' ELSE 'added' END,
      NEW.code, NEW.byear, NEW.bmonth, NEW.btime, NEW.fname, NEW.mname, NEW.lname,
      NEW.address, NEW.city, NEW.pin, NEW.phoner, NEW.phoneo, NEW.email, NEW.project);
END;
CREATE TRIGGER IF NOT EXISTS history_changed AFTER UPDATE ON batch1
WHEN OLD.code IS NOT NEW.code OR OLD.byear IS NOT NEW.byear OR OLD.bmonth IS NOT NEW.bmonth OR
  OLD.btime IS NOT NEW.btime OR OLD.fname IS NOT NEW.fname OR OLD.mname IS NOT NEW.mname OR
  OLD.lname IS NOT NEW.lname OR OLD.address IS NOT NEW.address OR OLD.city IS NOT NEW.city
  OR OLD.pin IS NOT NEW.pin OR OLD.phoner IS NOT NEW.phoner OR OLD.phoneo IS NOT NEW.phoneo
  OR OLD.email IS NOT NEW.email OR OLD.project IS NOT NEW.project
BEGIN
  -- No change set open: a change made outside the site, one set for each
  -- statement (whose rows all share SQLite's 'now').
  INSERT INTO history_set (at, who, kind)
    SELECT strftime('%Y-%m-%d %H:%M:%f', 'now'), 'outside the site', 'outside'
    WHERE NOT EXISTS (SELECT 1 FROM history_open)
      AND NOT EXISTS (SELECT 1 FROM history_set
                      WHERE id = (SELECT MAX(id) FROM history_set)
                        AND kind = 'outside' AND at = strftime('%Y-%m-%d %H:%M:%f', 'now'));
  -- The site's set, made with its first entry.
  INSERT INTO history_set (at, who, kind, undoes)
    SELECT strftime('%Y-%m-%d %H:%M:%f', 'now'), who, kind, undoes FROM history_open WHERE set_id IS NULL;
  UPDATE history_open SET set_id = (SELECT MAX(id) FROM history_set) WHERE set_id IS NULL;
  INSERT INTO history_entry (set_id, kind,
      b_code, b_byear, b_bmonth, b_btime, b_fname, b_mname, b_lname, b_address, b_city,
      b_pin, b_phoner, b_phoneo, b_email, b_project,
      a_code, a_byear, a_bmonth, a_btime, a_fname, a_mname, a_lname, a_address, a_city,
      a_pin, a_phoner, a_phoneo, a_email, a_project)
    VALUES (COALESCE((SELECT set_id FROM history_open), (SELECT MAX(id) FROM history_set)),
      CASE WHEN OLD.fname IS NEW.fname AND OLD.mname IS NEW.mname AND OLD.lname IS NEW.lname
           THEN 'changed' ELSE 'renamed' END,
      OLD.code, OLD.byear, OLD.bmonth, OLD.btime, OLD.fname, OLD.mname, OLD.lname,
      OLD.address, OLD.city, OLD.pin, OLD.phoner, OLD.phoneo, OLD.email, OLD.project,
      NEW.code, NEW.byear, NEW.bmonth, NEW.btime, NEW.fname, NEW.mname, NEW.lname,
      NEW.address, NEW.city, NEW.pin, NEW.phoner, NEW.phoneo, NEW.email, NEW.project);
END;
CREATE TRIGGER IF NOT EXISTS history_deleted AFTER DELETE ON batch1
BEGIN
  -- No change set open: a change made outside the site, one set for each
  -- statement (whose rows all share SQLite's 'now').
  INSERT INTO history_set (at, who, kind)
    SELECT strftime('%Y-%m-%d %H:%M:%f', 'now'), 'outside the site', 'outside'
    WHERE NOT EXISTS (SELECT 1 FROM history_open)
      AND NOT EXISTS (SELECT 1 FROM history_set
                      WHERE id = (SELECT MAX(id) FROM history_set)
                        AND kind = 'outside' AND at = strftime('%Y-%m-%d %H:%M:%f', 'now'));
  -- The site's set, made with its first entry.
  INSERT INTO history_set (at, who, kind, undoes)
    SELECT strftime('%Y-%m-%d %H:%M:%f', 'now'), who, kind, undoes FROM history_open WHERE set_id IS NULL;
  UPDATE history_open SET set_id = (SELECT MAX(id) FROM history_set) WHERE set_id IS NULL;
  INSERT INTO history_entry (set_id, kind,
      b_code, b_byear, b_bmonth, b_btime, b_fname, b_mname, b_lname, b_address, b_city,
      b_pin, b_phoner, b_phoneo, b_email, b_project)
    VALUES (COALESCE((SELECT set_id FROM history_open), (SELECT MAX(id) FROM history_set)), 'deleted',
      OLD.code, OLD.byear, OLD.bmonth, OLD.btime, OLD.fname, OLD.mname, OLD.lname,
      OLD.address, OLD.city, OLD.pin, OLD.phoner, OLD.phoneo, OLD.email, OLD.project);
END;

-- The member table: fourteen text columns in table order. The same text
-- serves SQLite and PostgreSQL (see postgres-database.sql).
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

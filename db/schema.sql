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
-- What the searches compare letter case aside (upper(column) = value):
-- the names, the city and the batch. Running this file again on a database
-- made before adds them.
CREATE INDEX IF NOT EXISTS batch1_upper_fname ON batch1 (upper(fname));
CREATE INDEX IF NOT EXISTS batch1_upper_lname ON batch1 (upper(lname));
CREATE INDEX IF NOT EXISTS batch1_upper_city ON batch1 (upper(city));
CREATE INDEX IF NOT EXISTS batch1_upper_batch ON batch1 (byear, upper(bmonth), upper(btime));
-- Values with letters beyond ASCII, which upper() leaves as they are:
-- what is left of a value when the ASCII letters, digits and common marks
-- are trimmed from both its ends is empty for nearly every value, and the
-- searches look at the few others in capitals (kit/letters.h, which writes
-- the same expression).
CREATE INDEX IF NOT EXISTS batch1_wide_fname ON batch1 (trim(fname, ' !"#$%&''()*+,-./0123456789:<=>@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_abcdefghijklmnopqrstuvwxyz|~'));
CREATE INDEX IF NOT EXISTS batch1_wide_lname ON batch1 (trim(lname, ' !"#$%&''()*+,-./0123456789:<=>@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_abcdefghijklmnopqrstuvwxyz|~'));
CREATE INDEX IF NOT EXISTS batch1_wide_city ON batch1 (trim(city, ' !"#$%&''()*+,-./0123456789:<=>@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_abcdefghijklmnopqrstuvwxyz|~'));

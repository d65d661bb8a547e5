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
-- What is searched most: the names (the update's key) and the batch.
CREATE INDEX IF NOT EXISTS batch1_fname ON batch1 (fname);
CREATE INDEX IF NOT EXISTS batch1_lname ON batch1 (lname);
CREATE INDEX IF NOT EXISTS batch1_batch ON batch1 (byear, bmonth, btime);

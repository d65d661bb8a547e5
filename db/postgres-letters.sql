-- PostgreSQL only, after postgres-schema.sql: what the searches compare letter case
-- aside, in capitals by ICU (upper under the root collation "und-x-icu",
-- kit/letters.h): the names, the city and the batch; and, for the desk, the
-- parts of every column (below). Running it again adds
-- what is missing.
--   psql -d batch -f db/postgres-schema.sql -f db/postgres-letters.sql
CREATE INDEX IF NOT EXISTS batch1_capitals_fname ON batch1 (upper(fname COLLATE "und-x-icu"));
CREATE INDEX IF NOT EXISTS batch1_capitals_lname ON batch1 (upper(lname COLLATE "und-x-icu"));
CREATE INDEX IF NOT EXISTS batch1_capitals_city ON batch1 (upper(city COLLATE "und-x-icu"));
CREATE INDEX IF NOT EXISTS batch1_capitals_batch ON batch1
  (byear, upper(bmonth COLLATE "und-x-icu"), upper(btime COLLATE "und-x-icu"));
-- The desk's search for part of a value, and for its start: an index of
-- the three-character parts of each value in capitals (pg_trgm, from
-- postgresql-contrib; a trusted extension, so the database's owner may add
-- it), which the desk's LIKE on the same expression reads.
CREATE EXTENSION IF NOT EXISTS pg_trgm;
CREATE INDEX IF NOT EXISTS batch1_parts_code ON batch1 USING gin (upper(code COLLATE "und-x-icu") gin_trgm_ops);
CREATE INDEX IF NOT EXISTS batch1_parts_byear ON batch1 USING gin (upper(byear COLLATE "und-x-icu") gin_trgm_ops);
CREATE INDEX IF NOT EXISTS batch1_parts_bmonth ON batch1 USING gin (upper(bmonth COLLATE "und-x-icu") gin_trgm_ops);
CREATE INDEX IF NOT EXISTS batch1_parts_btime ON batch1 USING gin (upper(btime COLLATE "und-x-icu") gin_trgm_ops);
CREATE INDEX IF NOT EXISTS batch1_parts_fname ON batch1 USING gin (upper(fname COLLATE "und-x-icu") gin_trgm_ops);
CREATE INDEX IF NOT EXISTS batch1_parts_mname ON batch1 USING gin (upper(mname COLLATE "und-x-icu") gin_trgm_ops);
CREATE INDEX IF NOT EXISTS batch1_parts_lname ON batch1 USING gin (upper(lname COLLATE "und-x-icu") gin_trgm_ops);
CREATE INDEX IF NOT EXISTS batch1_parts_address ON batch1 USING gin (upper(address COLLATE "und-x-icu") gin_trgm_ops);
CREATE INDEX IF NOT EXISTS batch1_parts_city ON batch1 USING gin (upper(city COLLATE "und-x-icu") gin_trgm_ops);
CREATE INDEX IF NOT EXISTS batch1_parts_pin ON batch1 USING gin (upper(pin COLLATE "und-x-icu") gin_trgm_ops);
CREATE INDEX IF NOT EXISTS batch1_parts_phoner ON batch1 USING gin (upper(phoner COLLATE "und-x-icu") gin_trgm_ops);
CREATE INDEX IF NOT EXISTS batch1_parts_phoneo ON batch1 USING gin (upper(phoneo COLLATE "und-x-icu") gin_trgm_ops);
CREATE INDEX IF NOT EXISTS batch1_parts_email ON batch1 USING gin (upper(email COLLATE "und-x-icu") gin_trgm_ops);
CREATE INDEX IF NOT EXISTS batch1_parts_project ON batch1 USING gin (upper(project COLLATE "und-x-icu") gin_trgm_ops);

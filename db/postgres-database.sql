-- A PostgreSQL database for "BATCH". The C collation makes text order and
-- comparison bytewise, as on SQLite, so pages come out the same on both.
-- Then: psql -d batch -f db/schema.sql -f db/postgres-letters.sql (and
-- db/sample.sql for sample members).
CREATE DATABASE batch TEMPLATE template0 ENCODING 'UTF8' LC_COLLATE 'C' LC_CTYPE 'C';

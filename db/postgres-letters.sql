-- PostgreSQL only, after postgres-schema.sql: what the searches compare letter case
-- aside, in capitals by ICU (upper under the root collation "und-x-icu",
-- kit/letters.h): the names, the city and the batch. Running it again adds
-- what is missing.
--   psql -d batch -f db/postgres-schema.sql -f db/postgres-letters.sql
CREATE INDEX IF NOT EXISTS batch1_capitals_fname ON batch1 (upper(fname COLLATE "und-x-icu"));
CREATE INDEX IF NOT EXISTS batch1_capitals_lname ON batch1 (upper(lname COLLATE "und-x-icu"));
CREATE INDEX IF NOT EXISTS batch1_capitals_city ON batch1 (upper(city COLLATE "und-x-icu"));
CREATE INDEX IF NOT EXISTS batch1_capitals_batch ON batch1
  (byear, upper(bmonth COLLATE "und-x-icu"), upper(btime COLLATE "und-x-icu"));

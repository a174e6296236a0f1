-- The rights of the program's role on a team's shared site history.
--
-- Run once by the owner of the schema (the role that ran
-- `bmuctl history migrate --to URL`), in the database of the history, after
-- every migration of the schema (new tables get their rights here):
--
--   psql "postgresql://owner@db.example.com/service" -f sql/pg-grant.sql
--
-- Technicians log in with roles of their own, members of bmutool_team:
--
--   CREATE ROLE anna LOGIN PASSWORD '...' IN ROLE bmutool_team;
--
-- (each keeps the password in ~/.pgpass on the laptop; the program stores
-- none). The rights are exactly what push and pull use:
--   - read everything of the schema (pull, and the checks of a push);
--   - add rows: sites, visits, firmware, poll cycles, towers, events, actions;
--   - change only what a later push brings: a site's label and first and
--     last seen, a visit's end, its "closed" mark, its clock offset and
--     counted poll cycles (and its start, kept to the first cycle), a
--     component's firmware version;
--   - make the monthly partitions of the poll cycles through
--     bmuhistory.ensure_partitions(), which runs with the owner's rights;
--   - temporary tables (rows on their way in).
-- No DELETE, no TRUNCATE, no right to create or change tables, no retention
-- (bmuhistory.downsample() is the owner's).

DO $$
BEGIN
  CREATE ROLE bmutool_team NOLOGIN;
EXCEPTION WHEN duplicate_object THEN
  NULL;
END
$$;

DO $$
BEGIN
  EXECUTE format('GRANT CONNECT, TEMPORARY ON DATABASE %I TO bmutool_team', current_database());
END
$$;

GRANT USAGE ON SCHEMA bmuhistory TO bmutool_team;
GRANT SELECT ON ALL TABLES IN SCHEMA bmuhistory TO bmutool_team;
GRANT INSERT ON bmuhistory.site, bmuhistory.visit, bmuhistory.firmware, bmuhistory.snapshot,
  bmuhistory.tower, bmuhistory.event, bmuhistory.action TO bmutool_team;
GRANT UPDATE (label, label_time, first_seen, last_seen) ON bmuhistory.site TO bmutool_team;
GRANT UPDATE (started, ended, closed, clock_offset_ms, snapshots) ON bmuhistory.visit TO bmutool_team;
GRANT UPDATE (version, t) ON bmuhistory.firmware TO bmutool_team;
GRANT EXECUTE ON FUNCTION bmuhistory.ensure_partitions(bigint, bigint) TO bmutool_team;

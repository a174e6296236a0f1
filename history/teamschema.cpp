// SPDX-License-Identifier: GPL-3.0-or-later
#include "history/teamschema.h"

#include <QCryptographicHash>

namespace History {

namespace {

// Version 1. Times are laptop milliseconds since 1970 (UTC) and device
// seconds, as in the local file; scaled values stay the device's integers.
// Poll cycles are partitioned by month of their time: the snapshot row holds
// the system values, the tower row a tower's values and its cells, and each
// primary key starts with the site so that a trend or the latest cycle of a
// site is one index range in the months asked for.
const char *const kStep1 = R"sql(
CREATE TABLE bmuhistory.meta (
  key text PRIMARY KEY,
  value text NOT NULL
);
INSERT INTO bmuhistory.meta (key, value) VALUES ('server_id', pg_catalog.gen_random_uuid()::text);

CREATE TABLE bmuhistory.site (
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  serial text NOT NULL UNIQUE,
  label text NOT NULL DEFAULT '',
  label_time bigint NOT NULL DEFAULT 0,
  first_seen bigint NOT NULL,
  last_seen bigint NOT NULL
);

CREATE TABLE bmuhistory.visit (
  uid uuid PRIMARY KEY,
  site_id bigint NOT NULL REFERENCES bmuhistory.site(id),
  started bigint NOT NULL,
  ended bigint NOT NULL,
  closed boolean NOT NULL DEFAULT false,
  role text NOT NULL DEFAULT '',
  program text NOT NULL DEFAULT '',
  clock_offset_ms bigint,
  laptop text NOT NULL DEFAULT '',
  recorded_by text NOT NULL DEFAULT '',
  snapshots bigint NOT NULL DEFAULT 0,
  pushed_by text NOT NULL DEFAULT session_user,
  pushed_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX visit_by_site ON bmuhistory.visit (site_id, started);

CREATE TABLE bmuhistory.firmware (
  visit_uid uuid NOT NULL REFERENCES bmuhistory.visit(uid),
  component text NOT NULL,
  version text NOT NULL,
  t bigint NOT NULL,
  PRIMARY KEY (visit_uid, component)
);

CREATE TABLE bmuhistory.snapshot (
  site_id bigint NOT NULL,
  t bigint NOT NULL,
  uid uuid NOT NULL,
  visit_uid uuid NOT NULL,
  state integer,
  towers integer NOT NULL,
  fault_bits bigint NOT NULL,
  fault_towers bigint NOT NULL,
  offline_towers bigint NOT NULL,
  device_clock bigint,
  soc integer,
  soh integer,
  voltage integer,
  battery_voltage integer,
  current integer,
  max_cell integer,
  min_cell integer,
  max_temp integer,
  min_temp integer,
  PRIMARY KEY (site_id, t, uid)
) PARTITION BY RANGE (t);
CREATE TABLE bmuhistory.snapshot_other PARTITION OF bmuhistory.snapshot DEFAULT;

CREATE TABLE bmuhistory.tower (
  site_id bigint NOT NULL,
  tower smallint NOT NULL,
  t bigint NOT NULL,
  snapshot_uid uuid NOT NULL,
  state integer,
  soc integer,
  soh integer,
  voltage integer,
  battery_voltage integer,
  current integer,
  max_cell integer,
  min_cell integer,
  max_temp integer,
  min_temp integer,
  cells_per_module smallint NOT NULL,
  sensors_per_module smallint NOT NULL,
  modules smallint NOT NULL,
  voltages bytea NOT NULL,
  temperatures bytea NOT NULL,
  PRIMARY KEY (site_id, t, snapshot_uid, tower)
) PARTITION BY RANGE (t);
CREATE TABLE bmuhistory.tower_other PARTITION OF bmuhistory.tower DEFAULT;

CREATE TABLE bmuhistory.event (
  id bytea PRIMARY KEY,
  site_id bigint NOT NULL REFERENCES bmuhistory.site(id),
  source smallint NOT NULL,
  stamp bytea NOT NULL,
  code smallint NOT NULL,
  data bytea NOT NULL,
  time bigint,
  visit_uid uuid,
  pushed_by text NOT NULL DEFAULT session_user,
  pushed_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX event_by_time ON bmuhistory.event (site_id, time);

CREATE TABLE bmuhistory.action (
  uid uuid PRIMARY KEY,
  visit_uid uuid NOT NULL REFERENCES bmuhistory.visit(uid),
  site_id bigint NOT NULL REFERENCES bmuhistory.site(id),
  t bigint NOT NULL,
  kind text NOT NULL,
  target text NOT NULL DEFAULT '',
  value_before text NOT NULL DEFAULT '',
  value_after text NOT NULL DEFAULT '',
  outcome text NOT NULL,
  detail text NOT NULL DEFAULT '',
  role text NOT NULL DEFAULT ''
);
CREATE INDEX action_by_site ON bmuhistory.action (site_id, t);

-- The monthly partitions of the poll cycles around t_from .. t_to (laptop ms,
-- 2000..2099), made when missing. It runs with the rights of the schema's
-- owner, so that the program's role needs no right to create tables.
CREATE FUNCTION bmuhistory.ensure_partitions(t_from bigint, t_to bigint) RETURNS integer
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $fn$
DECLARE
  m timestamp;
  last_month timestamp;
  lo bigint;
  hi bigint;
  suffix text;
  made integer := 0;
BEGIN
  IF t_from IS NULL OR t_to IS NULL OR t_to < t_from OR t_from < 946684800000 OR t_to >= 4102444800000 THEN
    RAISE EXCEPTION 'ensure_partitions: % .. % is not a time range within 2000..2099', t_from, t_to;
  END IF;
  IF t_to - t_from > 31622400000 THEN
    RAISE EXCEPTION 'ensure_partitions: % .. % spans more than a year', t_from, t_to;
  END IF;
  PERFORM pg_advisory_xact_lock(7146520392);
  m := date_trunc('month', to_timestamp(t_from / 1000.0) AT TIME ZONE 'UTC');
  last_month := date_trunc('month', to_timestamp(t_to / 1000.0) AT TIME ZONE 'UTC');
  WHILE m <= last_month LOOP
    suffix := to_char(m, 'YYYYMM');
    lo := (extract(epoch FROM m) * 1000)::bigint;
    hi := (extract(epoch FROM m + interval '1 month') * 1000)::bigint;
    IF to_regclass('bmuhistory.snapshot_' || suffix) IS NULL THEN
      EXECUTE format('CREATE TABLE bmuhistory.%I PARTITION OF bmuhistory.snapshot FOR VALUES FROM (%s) TO (%s)',
                     'snapshot_' || suffix, lo, hi);
      made := made + 1;
    END IF;
    IF to_regclass('bmuhistory.tower_' || suffix) IS NULL THEN
      EXECUTE format('CREATE TABLE bmuhistory.%I PARTITION OF bmuhistory.tower FOR VALUES FROM (%s) TO (%s)',
                     'tower_' || suffix, lo, hi);
      made := made + 1;
    END IF;
    m := m + interval '1 month';
  END LOOP;
  RETURN made;
END
$fn$;
REVOKE ALL ON FUNCTION bmuhistory.ensure_partitions(bigint, bigint) FROM PUBLIC;

-- Retention: of the poll cycles before before_ms, one per step_ms of each
-- visit is kept (with its towers and cells), the others are deleted. Run by
-- the owner (cron); the program never calls it.
CREATE FUNCTION bmuhistory.downsample(before_ms bigint, step_ms bigint) RETURNS bigint
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $fn$
DECLARE
  removed bigint;
BEGIN
  IF step_ms IS NULL OR step_ms < 20000 THEN
    RAISE EXCEPTION 'downsample: a step of at least 20000 ms';
  END IF;
  WITH doomed AS (
    SELECT site_id, t, uid, visit_uid FROM (
      SELECT site_id, t, uid, visit_uid,
             row_number() OVER (PARTITION BY site_id, visit_uid, t / step_ms ORDER BY t, uid) AS n
      FROM bmuhistory.snapshot WHERE t < before_ms) ranked
    WHERE n > 1),
  gone AS (
    DELETE FROM bmuhistory.snapshot s USING doomed d
    WHERE s.site_id = d.site_id AND s.t = d.t AND s.uid = d.uid AND s.t < before_ms
    RETURNING s.site_id, s.t, s.uid, s.visit_uid),
  gone_towers AS (
    DELETE FROM bmuhistory.tower w USING gone g
    WHERE w.site_id = g.site_id AND w.t = g.t AND w.snapshot_uid = g.uid AND w.t < before_ms),
  counted AS (
    UPDATE bmuhistory.visit v SET snapshots = v.snapshots - c.n
    FROM (SELECT visit_uid, count(*) AS n FROM gone GROUP BY visit_uid) c WHERE v.uid = c.visit_uid)
  SELECT count(*) INTO removed FROM gone;
  RETURN removed;
END
$fn$;
REVOKE ALL ON FUNCTION bmuhistory.downsample(bigint, bigint) FROM PUBLIC;
)sql";

// The scripts in version order: entry v - 1 takes the schema from version v - 1 to v.
// serverSchemaStep derives the number of known steps from this array's size, so a new version's
// script is appended here.
const char *const kSteps[] = {kStep1};

} // namespace

// Gives the fixed script for one step, or nullptr for a version it has no script for. migrate()
// runs the steps from the server's version + 1 upward inside one transaction, and treats nullptr
// as a failure that rolls the whole migration back.
const char *serverSchemaStep(int version)
{
    // With the one script here, only version 1 passes: 0, negative numbers and 2 give nullptr. The
    // cast keeps the comparison signed, so a negative version is refused rather than compared as a
    // huge unsigned number.
    if (version < 1 || version > int(sizeof(kSteps) / sizeof(kSteps[0])))
        return nullptr;
    // Version 1 maps to kSteps[0].
    return kSteps[version - 1];
}

// The key of a log record in bmuhistory.event. pushEvents computes it for each row it sends. The
// same record pushed from two laptops then gets the same id, and the server's ON CONFLICT (id) DO
// NOTHING keeps only one copy.
QByteArray eventIdentity(const QString &serial, int source, const QByteArray &stamp, int code, const QByteArray &data)
{
    // SHA-256 is run over a fixed byte layout; only part of the digest is returned, at the end.
    QCryptographicHash h(QCryptographicHash::Sha256);
    h.addData(serial.toUtf8());
    // The zero byte ends the variable-length serial. This keeps the serial's bytes from running on
    // into the source byte that follows.
    h.addData(QByteArray(1, '\0'));
    // Source and code go in as one byte each: char() keeps only the low 8 bits, so two values that
    // differ only above bit 7 hash alike.
    h.addData(QByteArray(1, char(source)));
    // leftJustified(6, '\0', true) gives the stamp a width of exactly 6 bytes. A 4-byte stamp gets
    // two zero bytes appended, and an 8-byte stamp is cut to its first 6. A stamp and its
    // zero-padded form therefore give the same identity.
    h.addData(stamp.leftJustified(6, '\0', true));
    h.addData(QByteArray(1, char(code)));
    // The data is fixed at 25 bytes in the same way: records whose data differ only beyond byte
    // 25, or only by trailing zeros, get the same identity.
    h.addData(data.leftJustified(25, '\0', true));
    // Keeps the first 16 of the digest's 32 bytes; the event table's id column holds these 16
    // bytes.
    return h.result().left(16);
}

} // namespace History

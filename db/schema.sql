-- Tables of the link service, created in the current database. Safe to apply again: tables that
-- exist are kept, and columns added since they were made are added to them.

-- created_at is the moment of issue in UTC, taken from the database's clock, so that the age of a
-- token never depends on a session's time zone or on the service's clock.
CREATE TABLE IF NOT EXISTS tokens (
  discord_id VARCHAR(32) NOT NULL,
  token VARCHAR(32) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  created_at DATETIME(6) NOT NULL DEFAULT (UTC_TIMESTAMP(6)),
  UNIQUE KEY tokens_discord_id (discord_id),
  UNIQUE KEY tokens_token (token)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Tables made before tokens had created_at get it; their rows take the moment of this upgrade as
-- their issue. MySQL knows no ADD COLUMN IF NOT EXISTS, hence the test of the catalogue.
SET @add_tokens_created_at = IF(
  EXISTS(SELECT 1 FROM information_schema.COLUMNS
         WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'tokens' AND COLUMN_NAME = 'created_at'),
  'DO 0',
  'ALTER TABLE tokens ADD COLUMN created_at DATETIME(6) NOT NULL DEFAULT (UTC_TIMESTAMP(6))');
PREPARE add_tokens_created_at FROM @add_tokens_created_at;
EXECUTE add_tokens_created_at;
DEALLOCATE PREPARE add_tokens_created_at;

-- Tables made when tokens had 8 characters get a token column that holds today's 22; their rows
-- keep their tokens.
SET @widen_tokens_token = IF(
  EXISTS(SELECT 1 FROM information_schema.COLUMNS
         WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'tokens' AND COLUMN_NAME = 'token'
           AND CHARACTER_MAXIMUM_LENGTH < 32),
  'ALTER TABLE tokens MODIFY token VARCHAR(32) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL',
  'DO 0');
PREPARE widen_tokens_token FROM @widen_tokens_token;
EXECUTE widen_tokens_token;
DEALLOCATE PREPARE widen_tokens_token;

CREATE TABLE IF NOT EXISTS users (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  discord_id VARCHAR(32) NOT NULL,
  friend_code VARCHAR(16) NOT NULL,
  UNIQUE KEY users_discord_id (discord_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Accepted OpenID nonces, kept here when several instances share this database
-- (NONCE_STORE: database): the endpoint that issued each and its text, byte for byte, and the
-- moment of its time stamp in UTC. The unique key makes one INSERT decide, across every instance,
-- whether a nonce is new; id keeps the order of acceptance.
CREATE TABLE IF NOT EXISTS nonces (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  endpoint VARBINARY(1024) NOT NULL,
  nonce VARBINARY(256) NOT NULL,
  moment DATETIME NOT NULL,
  UNIQUE KEY nonces_endpoint_nonce (endpoint, nonce),
  KEY nonces_endpoint_moment (endpoint, moment)
) ENGINE=InnoDB;

-- Tables of the link service, created in the current database.

CREATE TABLE IF NOT EXISTS tokens (
  discord_id VARCHAR(32) NOT NULL,
  token VARCHAR(16) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  UNIQUE KEY tokens_discord_id (discord_id),
  UNIQUE KEY tokens_token (token)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS users (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  discord_id VARCHAR(32) NOT NULL,
  friend_code VARCHAR(16) NOT NULL,
  UNIQUE KEY users_discord_id (discord_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

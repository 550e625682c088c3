// A faulty SPI write that leaves the transfer record and the receive buffer
// as it finds them on the stack: the observer must show the stack pattern in
// every field and byte that is not set, or its "zeroed" proves nothing.
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/ioctl.h>

int main()
{
	int fd = open("/dev/null", O_RDWR);
	uint8_t tx[2] = {0x92, 0x34};
	uint8_t rx[2];
	spi_ioc_transfer tr;
	tr.tx_buf = reinterpret_cast<uintptr_t>(tx);
	tr.rx_buf = reinterpret_cast<uintptr_t>(rx);
	tr.len = sizeof tx;
	tr.speed_hz = 1000000;
	tr.bits_per_word = 8;
	if (ioctl(fd, SPI_IOC_MESSAGE(1), &tr) < 1) {
		perror("ioctl");
		return 1;
	}
	return 0;
}
